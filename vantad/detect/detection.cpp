// The detection of how one client's servers are reached, after each configuration fetch: the
// dispatcher by kind of installation, the local detector in its steps (the addresses in use,
// the web-server race, the servers that share the web server's machine, the video-server race
// when still needed, the databases) and the cloud detector.
#include "vantad/detect/detection.h"

#include <chrono>
#include <exception>
#include <memory>

#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/base/once.h"
#include "vantad/detect/cloud_config.h"

namespace {

constexpr int64_t kDefaultRtspPort = 554;

// The first detection of a record takes the ports and database names from the configuration
// and marks every server untested; later configuration changes keep them.
void FirstDetection(VantaClientCfgInUseType& u, const VantaClientConnectionInfoType& c,
                    qor::TTime now) {
  u.TimeOfThisInfo = now;
  u.Database_acesso_name = c.Database_acesso_name;
  u.Database_acesso_port = c.Database_acesso_port;
  u.Acesso_contest = kContestNotTested;
  u.Database_tarsel_name = c.Database_tarsel_name;
  u.Database_tarsel_port = c.Database_tarsel_port;
  u.Tarsel_contest = kContestNotTested;
  u.Webserver_port = c.Webserver_port;
  u.Webserver_contest = kContestNotTested;
  u.Pelto_rtsp = c.Pelto_rtsp;
  u.Pelto_contest = kContestNotTested;
  u.Mirvo_contest = kContestNotTested;
  u.Data_Already_Loaded = true;
}

}  // namespace

// What one run of a detector carries from step to step.
struct TDetectRun {
  int64_t idx = -1;
  int64_t clienteid = 0;
  std::shared_ptr<VantaTestes> t;
  std::function<std::string(int64_t devid)> devip;  // the device list, as the races see it
  std::chrono::steady_clock::time_point started;
  bool test_video = true;
  bool resolve_acesso_db = true;
  bool resolve_tarsel_db = true;
};

namespace {

// A run with its test context, a private copy of the client's record; none when the client
// has no record.
std::shared_ptr<TDetectRun> NewRun(TConnectionRecords& records, int64_t clienteid,
                                   const VantaTestes::Env& env) {
  auto run = std::make_shared<TDetectRun>();
  run->clienteid = clienteid;
  run->t = VantaTestes::Make(env);
  run->devip = env.devip;
  run->idx = records.Index(clienteid);
  VantaTestes& t = *run->t;
  if (!records.With(run->idx, [&](VantaConnectionInfoType& rec) {
        t.Cliente = rec.Cliente;
        t.CfgInUse = rec.CfgInUse;
      }))
    return nullptr;
  return run;
}

// Servers on the web server's machine are reached the way the web server is; a database only
// when that way is direct (the others are then resolved on their own).
void ShareTheWebServersWay(TDetectRun& run) {
  auto& c = run.t->Cliente;
  auto& u = run.t->CfgInUse;
  if (u.Webserver_contest != kContestReached || c.Webserver_GID <= 0) return;
  const int64_t web = c.Webserver_GID;
  const bool proxy = u.Webserver_via_proxy, vpn = u.Webserver_via_vpn;
  ShareWebServersMachine(c, u);
  if (c.Pelto_GID == web) {
    u.Pelto_ip = u.Webserver_Ip;
    u.Pelto_via_proxy = proxy;
    u.Pelto_via_vpn = vpn;
    run.test_video = vpn || proxy;
  }
  if (c.Database_acesso_GID == web && !proxy && !vpn) {
    u.Database_acesso_ip = u.Webserver_Ip;
    run.resolve_acesso_db = false;
  }
  if (c.Database_tarsel_GID == web && !proxy && !vpn) {
    u.Database_tarsel_ip = u.Webserver_Ip;
    run.resolve_tarsel_db = false;
  }
}

}  // namespace

VantaTestes::Env TDetection::RaceEnv() {
  VantaTestes::Env env;
  env.my_devid = me_.Get()->DevId;
  env.settings = &settings_;
  env.accounts = &accounts_;
  env.engine = services_.engine;
  env.clock = services_.clock;
  env.cloud_host = services_.cloud_host;
  return env;
}

int64_t TDetection::ElapsedMs(std::chrono::steady_clock::time_point since) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock->Steady() - since)
      .count();
}

void TDetection::CloudDatabase(VantaClientCfgInUseType& use) {
  Detect_Connection_Nuvem1_Database(use, me_.Get()->DevId, settings_.nuvem_database);
}

void TDetection::SaveRecord(int64_t idx, const Done& done) {
  int64_t clienteid = 0;
  if (records_.IdAt(idx, clienteid)) store_.Save(clienteid);
  done();
}

void TDetection::Detect(int64_t clienteid, Done done) {
  vlog::Logf("Detect_Connection {}", clienteid);
  const int64_t idx = records_.Index(clienteid);
  std::string type;
  if (!records_.With(idx, [&](VantaConnectionInfoType& rec) { type = rec.Cliente->Server_type; }))
    return done();
  // Whichever way the detection ends (finished, thrown out of, or dropped without a call),
  // the retest request is cleared and the refresh goes on, once.
  auto once = vbase::Once([this, idx, done = std::move(done)] {
    records_.With(idx, [](VantaConnectionInfoType& rec) { rec.CfgInUse.ForceRetest = false; });
    done();
  });
  const auto next = [once] { once->Fire(); };
  try {
    if (type == "local") {
      vlog::Logf("Detect_Connection {} local", clienteid);
      Local(clienteid, next);
    } else if (type == "nuvem1") {
      vlog::Logf("Detect_Connection {} nuvem1", clienteid);
      Cloud(clienteid, "Nuvem1", next);
    } else if (type == "nuvem2") {
      vlog::Logf("Detect_Connection {} nuvem2", clienteid);
      Cloud(clienteid, "Nuvem2", next);
    } else {
      vlog::Logf("Detect_Connection {} server type desconhecido", clienteid);
      next();
    }
  } catch (const std::exception& e) {
    vlog::Logf("Detect_Connection {} erro: {}", clienteid, vlog::Outside(e.what()));
  }
}

void TDetection::Local(int64_t clienteid, Done done) {
  VantaTestes::Env env = RaceEnv();
  env.devip = [this](int64_t devid) {
    if (devip_) return devip_(devid);
    return devid == me_.Get()->DevId ? std::string("127.0.0.1") : std::string();
  };
  vlog::Logf("Detect_Connection_Servers: {}", clienteid);
  // A race's late change lands in the record only while this detection's refresh is the last
  // one that began writing it.
  const int64_t idx = records_.Index(clienteid);
  const uint32_t writer = records_.NewWriter(idx);
  env.late = [this, idx, clienteid,
              writer](const std::function<void(VantaClientCfgInUseType&)>& change) {
    if (!records_.WithIfWriter(idx, writer,
                               [&](VantaConnectionInfoType& rec) { change(rec.CfgInUse); }))
      return false;
    store_.Save(clienteid);
    return true;
  };
  auto run = NewRun(records_, clienteid, env);
  if (!run) return done();
  LocalAddresses(*run);
  run->started = services_.clock->Steady();
  run->t->webserver_Detect_Connection(
      [this, run, done](std::string) { LocalAfterWebRace(run, done); });
}

void TDetection::LocalAddresses(TDetectRun& run) {
  auto& c = run.t->Cliente;
  auto& u = run.t->CfgInUse;
  u.Id = c.Id;
  u.Nome = c.Nome;
  u.Versao = c.Versao;
  u.Server_type = c.Server_type;
  if (!u.Data_Already_Loaded) {
    FirstDetection(u, c, services_.clock->WallTime());
    records_.With(run.idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
  }

  // Addresses in use: where discovery saw the device, else what was already in use, else
  // the configured text, whatever it is.
  using C = VantaClientConnectionInfoType;
  using U = VantaClientCfgInUseType;
  const struct {
    int64_t C::*gid;
    qor::TText U::*in_use;
    qor::TText C::*configured;
  } kServers[] = {
      {&C::Webserver_GID, &U::WebserverUrl, &C::WebserverUrl},
      {&C::Acesso_GID, &U::Acesso_ip, &C::Acesso_ip},
      {&C::Database_acesso_GID, &U::Database_acesso_ip, &C::Database_acesso_ip},
      {&C::Tarsel_GID, &U::Tarsel_ip, &C::Tarsel_ip},
      {&C::Database_tarsel_GID, &U::Database_tarsel_ip, &C::Database_tarsel_ip},
      {&C::Mirvo_GID, &U::Mirvo, &C::Mirvo_ip},
      {&C::Lusko_GID, &U::Lusko_server, &C::Lusko_server},
  };
  for (const auto& s : kServers) {
    if (c.*s.gid > 0) {
      std::string found = run.devip(c.*s.gid);
      if (u_strings::UsableAddress(found)) u.*s.in_use = std::move(found);
    }
    if (!u_strings::UsableAddress(u.*s.in_use)) u.*s.in_use = c.*s.configured;
  }
}

void TDetection::LocalAfterWebRace(const std::shared_ptr<TDetectRun>& run, const Done& done) {
  auto& u = run->t->CfgInUse;
  u.Webserver_test_time = ElapsedMs(run->started);
  records_.With(run->idx, [&](VantaConnectionInfoType& rec) {
    rec.CfgInUse.Webserver_contest = u.Webserver_contest;
  });
  u.Webserver_Ip = u.WebserverUrl;
  ShareTheWebServersWay(*run);
  if (u.Pelto_rtsp == 0) u.Pelto_rtsp = kDefaultRtspPort;
  if (!run->test_video) return LocalFinish(run, done);
  LocalVideoRace(run, done);
}

void TDetection::LocalVideoRace(const std::shared_ptr<TDetectRun>& run, const Done& done) {
  run->started = services_.clock->Steady();
  run->t->pelto_Detect_Connection([this, run, done](std::string) {
    auto& u = run->t->CfgInUse;
    u.Pelto_test_time = ElapsedMs(run->started);
    records_.With(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
    vlog::Logf("[177] peltoip: {}", vlog::Outside(u.Pelto_ip));
    LocalFinish(run, done);
  });
}

void TDetection::LocalDatabases(TDetectRun& run) {
  // Where discovery saw them, else the first VPN entry's address; the read-only address
  // follows.
  auto& c = run.t->Cliente;
  auto& u = run.t->CfgInUse;
  const auto resolve = [&](int64_t gid, qor::TText& ip, qor::TText& ip_ro, int64_t port,
                           int64_t& port_ro) {
    if (gid > 0) {
      std::string found = run.devip(gid);
      if (u_strings::UsableAddress(found))
        ip = std::move(found);
      else if (c.Vpns && !c.Vpns->empty())
        ip = c.Vpns->front().Ipv4;
    }
    ip_ro = ip;
    port_ro = port;
  };
  if (run.resolve_acesso_db)
    resolve(c.Database_acesso_GID, u.Database_acesso_ip, u.Database_acesso_ip_ro,
            u.Database_acesso_port, u.Database_acesso_port_ro);
  if (run.resolve_tarsel_db)
    resolve(c.Database_tarsel_GID, u.Database_tarsel_ip, u.Database_tarsel_ip_ro,
            u.Database_tarsel_port, u.Database_tarsel_port_ro);
}

void TDetection::LocalFinish(const std::shared_ptr<TDetectRun>& run, const Done& done) {
  LocalDatabases(*run);
  auto& u = run->t->CfgInUse;
  records_.With(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
  SaveRecord(run->idx, done);
}

void TDetection::Cloud(int64_t clienteid, const char* site, Done done) {
  VantaTestes::Env env = RaceEnv();
  // Cloud clients are not looked up in the device list.
  env.devip = [](int64_t) { return std::string(); };
  vlog::Logf("Detect_Connection_{}: {}", site, clienteid);
  records_.NewWriter(records_.Index(clienteid));
  auto run = NewRun(records_, clienteid, env);
  if (!run) return done();
  VantaTestes& t = *run->t;
  auto& c = t.Cliente;
  auto& u = t.CfgInUse;
  if (!u.Data_Already_Loaded) {
    u.Id = c.Id;
    u.Nome = c.Nome;
    FirstDetection(u, c, services_.clock->WallTime());
    records_.With(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
  }
  const auto& hosts = settings_.webserver_cloud_hosts;
  u.WebserverUrl = hosts.empty() ? std::string() : hosts.front();
  u.Acesso_ip = c.Acesso_ip;
  u.Database_acesso_ip = c.Database_acesso_ip;
  u.Tarsel_ip = c.Tarsel_ip;
  u.Database_tarsel_ip = c.Database_tarsel_ip;
  u.Lusko_server = c.Lusko_server;
  u.Mirvo = u_strings::UsableAddress(c.Mirvo_ip) ? c.Mirvo_ip : c.Tarsel_ip;

  run->started = services_.clock->Steady();
  t.webserver_Detect_Connection([this, run, done](std::string) {
    auto& u = run->t->CfgInUse;
    u.Webserver_test_time = ElapsedMs(run->started);
    records_.With(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
    u.Webserver_Ip = u.WebserverUrl;
    CloudDatabase(u);
    records_.With(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
    SaveRecord(run->idx, done);
  });
}
