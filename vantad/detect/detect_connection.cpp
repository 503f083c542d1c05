// The detection of how one client's servers are reached, after each configuration fetch: the
// dispatcher by kind of installation, the local detector (addresses from the device list and
// the configuration, the web-server race, the servers that share the web server's machine,
// the video-server race when still needed, the databases) and the cloud detector.
//
// A detection works on a private test context and writes the record back at fixed points,
// each under `lock` for the copy only, so a lookup meanwhile sees one of those states. The
// races wait on the probe engine; the steps after them run in the race's completion, and the
// save is queued with the stores, so no thread waits on the network or on a store here.
#include <atomic>
#include <chrono>
#include <memory>

#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/detect/connections.h"
#include "vantad/detect/race_context.h"

namespace {

constexpr int64_t kDefaultRtspPort = 554;

int64_t ElapsedMs(const vclock::Clock& clock, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - since).count();
}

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

VantaTestes::Env VantaConnectionsType::RaceEnv() {
  VantaTestes::Env env;
  env.my_devid = me_.Get()->DevId;
  env.settings = &settings_;
  env.accounts = &accounts_;
  env.engine = &engine_;
  env.clock = &clock_;
  env.cloud_host = &cloud_host_;
  return env;
}

void VantaConnectionsType::Detect_Connection_Nuvem1_Database(VantaClientCfgInUseType& use) {
  ::Detect_Connection_Nuvem1_Database(use, me_.Get()->DevId, settings_.nuvem_database);
}

void VantaConnectionsType::SaveRecord(int64_t idx, Done done) {
  int64_t clienteid = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock);
    found = idx >= 0 && static_cast<size_t>(idx) < ids_.size();
    if (found) clienteid = ids_[static_cast<size_t>(idx)];
  }
  if (found) store.Save(clienteid);
  done();
}

void VantaConnectionsType::Detect_Connection(int64_t clienteid, Done done) {
  vlog::Logf("Detect_Connection {}", clienteid);
  const int64_t idx = Get_Connection_Index(clienteid);
  std::string type;
  if (!WithRecord(idx, [&](VantaConnectionInfoType& rec) { type = rec.Cliente->Server_type; }))
    return done();
  // Whichever way the detection ends (finished, thrown out of, or dropped without a call),
  // the retest request is cleared and the refresh goes on, once. The late probes of a race
  // may hold the detector's completion for seconds after it was called: what it holds is
  // let go of at the call.
  struct TOnce {
    Done fn;
    std::atomic<bool> fired{false};
    void Fire() {
      if (fired.exchange(true)) return;
      Done f = std::move(fn);
      fn = nullptr;
      f();
    }
    ~TOnce() { Fire(); }
  };
  auto once = std::make_shared<TOnce>();
  once->fn = [this, idx, done = std::move(done)] {
    WithRecord(idx, [](VantaConnectionInfoType& rec) { rec.CfgInUse.ForceRetest = false; });
    done();
  };
  const auto next = [once] { once->Fire(); };
  try {
    if (type == "local") {
      vlog::Logf("Detect_Connection {} local", clienteid);
      Detect_Connection_Local(clienteid, next);
    } else if (type == "nuvem1") {
      vlog::Logf("Detect_Connection {} nuvem1", clienteid);
      Detect_Connection_Nuvem1(clienteid, next);
    } else if (type == "nuvem2") {
      vlog::Logf("Detect_Connection {} nuvem2", clienteid);
      Detect_Connection_Nuvem2(clienteid, next);
    } else {
      vlog::Logf("Detect_Connection {} server type desconhecido", clienteid);
      next();
    }
  } catch (const std::exception& e) {
    vlog::Logf("Detect_Connection {} erro: {}", clienteid, vlog::Outside(e.what()));
  }
}

namespace {

// What one run of a detector carries from step to step.
struct TDetectRun {
  int64_t idx = -1;
  int64_t clienteid = 0;
  std::shared_ptr<VantaTestes> t;
  std::chrono::steady_clock::time_point started;
  bool test_video = true;
  bool resolve_acesso_db = true;
  bool resolve_tarsel_db = true;
};

// A run with its test context, a private copy of the client's record taken under `lock`; none
// when the client has no record.
std::shared_ptr<TDetectRun> NewRun(VantaConnectionsType& table, int64_t clienteid,
                                   const VantaTestes::Env& env) {
  auto run = std::make_shared<TDetectRun>();
  run->clienteid = clienteid;
  run->t = VantaTestes::Make(env);
  run->idx = table.Get_Connection_Index(clienteid);
  VantaTestes& t = *run->t;
  if (!table.WithRecord(run->idx, [&](VantaConnectionInfoType& rec) {
        t.Cliente = rec.Cliente;
        t.CfgInUse = rec.CfgInUse;
      }))
    return nullptr;
  return run;
}

}  // namespace

void VantaConnectionsType::Detect_Connection_Local(int64_t clienteid, Done done) {
  VantaTestes::Env env = RaceEnv();
  env.devip = [this](int64_t devid) {
    if (devip_) return devip_(devid);
    return devid == me_.Get()->DevId ? std::string("127.0.0.1") : std::string();
  };
  vlog::Logf("Detect_Connection_Servers: {}", clienteid);
  auto run = NewRun(*this, clienteid, env);
  if (!run) return done();
  VantaTestes& t = *run->t;
  auto& c = t.Cliente;
  auto& u = t.CfgInUse;
  u.Id = c.Id;
  u.Nome = c.Nome;
  u.Versao = c.Versao;
  u.Server_type = c.Server_type;
  if (!u.Data_Already_Loaded) {
    FirstDetection(u, c, clock_.WallTime());
    WithRecord(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
  }

  // Addresses in use: where discovery saw the device, else what was already in use, else
  // the configured text, whatever it is.
  const struct {
    int64_t VantaClientConnectionInfoType::*gid;
    qor::TText VantaClientCfgInUseType::*in_use;
    qor::TText VantaClientConnectionInfoType::*configured;
  } kServers[] = {
      {&VantaClientConnectionInfoType::Webserver_GID, &VantaClientCfgInUseType::WebserverUrl,
       &VantaClientConnectionInfoType::WebserverUrl},
      {&VantaClientConnectionInfoType::Acesso_GID, &VantaClientCfgInUseType::Acesso_ip,
       &VantaClientConnectionInfoType::Acesso_ip},
      {&VantaClientConnectionInfoType::Database_acesso_GID,
       &VantaClientCfgInUseType::Database_acesso_ip,
       &VantaClientConnectionInfoType::Database_acesso_ip},
      {&VantaClientConnectionInfoType::Tarsel_GID, &VantaClientCfgInUseType::Tarsel_ip,
       &VantaClientConnectionInfoType::Tarsel_ip},
      {&VantaClientConnectionInfoType::Database_tarsel_GID,
       &VantaClientCfgInUseType::Database_tarsel_ip,
       &VantaClientConnectionInfoType::Database_tarsel_ip},
      {&VantaClientConnectionInfoType::Mirvo_GID, &VantaClientCfgInUseType::Mirvo,
       &VantaClientConnectionInfoType::Mirvo_ip},
      {&VantaClientConnectionInfoType::Lusko_GID, &VantaClientCfgInUseType::Lusko_server,
       &VantaClientConnectionInfoType::Lusko_server},
  };
  for (const auto& s : kServers) {
    if (c.*s.gid > 0) {
      std::string found = env.devip(c.*s.gid);
      if (u_strings::UsableAddress(found)) u.*s.in_use = std::move(found);
    }
    if (!u_strings::UsableAddress(u.*s.in_use)) u.*s.in_use = c.*s.configured;
  }

  run->started = clock_.Steady();
  t.webserver_Detect_Connection([this, run, env, done](std::string) {
    VantaTestes& t = *run->t;
    auto& c = t.Cliente;
    auto& u = t.CfgInUse;
    u.Webserver_test_time = ElapsedMs(clock_, run->started);
    WithRecord(run->idx, [&](VantaConnectionInfoType& rec) {
      rec.CfgInUse.Webserver_contest = u.Webserver_contest;
    });
    u.Webserver_Ip = u.WebserverUrl;

    // Servers on the web server's machine are reached the way the web server is; a database
    // only when that way is direct.
    if (u.Webserver_contest == kContestReached && c.Webserver_GID > 0) {
      const int64_t web = c.Webserver_GID;
      const bool proxy = u.Webserver_via_proxy, vpn = u.Webserver_via_vpn;
      if (c.Acesso_GID == web) {
        u.Acesso_ip = u.Webserver_Ip;
        u.Acesso_via_proxy = proxy;
        u.Acesso_via_vpn = vpn;
      }
      if (c.Tarsel_GID == web) {
        u.Tarsel_ip = u.Webserver_Ip;
        u.Tarsel_via_proxy = proxy;
        u.Tarsel_via_vpn = vpn;
      }
      if (c.Mirvo_GID == web) {
        u.Mirvo = u.Webserver_Ip;
        u.Mirvo_via_proxy = proxy;
        u.Mirvo_via_vpn = vpn;
      }
      if (c.Lusko_GID == web) u.Lusko_server = u.Webserver_Ip;
      if (c.Pelto_GID == web) {
        u.Pelto_ip = u.Webserver_Ip;
        u.Pelto_via_proxy = proxy;
        u.Pelto_via_vpn = vpn;
        run->test_video = vpn || proxy;
      }
      if (c.Database_acesso_GID == web && !proxy && !vpn) {
        u.Database_acesso_ip = u.Webserver_Ip;
        run->resolve_acesso_db = false;
      }
      if (c.Database_tarsel_GID == web && !proxy && !vpn) {
        u.Database_tarsel_ip = u.Webserver_Ip;
        run->resolve_tarsel_db = false;
      }
    }
    if (u.Pelto_rtsp == 0) u.Pelto_rtsp = kDefaultRtspPort;

    // The databases: where discovery saw them, else the first VPN entry's address; the
    // read-only address follows.
    auto finish = [this, run, env, done] {
      VantaTestes& t = *run->t;
      auto& c = t.Cliente;
      auto& u = t.CfgInUse;
      const auto resolve = [&](int64_t gid, qor::TText& ip, qor::TText& ip_ro, int64_t port,
                               int64_t& port_ro) {
        if (gid > 0) {
          std::string found = env.devip(gid);
          if (u_strings::UsableAddress(found))
            ip = std::move(found);
          else if (c.Vpns && !c.Vpns->empty())
            ip = c.Vpns->front().Ipv4;
        }
        ip_ro = ip;
        port_ro = port;
      };
      if (run->resolve_acesso_db)
        resolve(c.Database_acesso_GID, u.Database_acesso_ip, u.Database_acesso_ip_ro,
                u.Database_acesso_port, u.Database_acesso_port_ro);
      if (run->resolve_tarsel_db)
        resolve(c.Database_tarsel_GID, u.Database_tarsel_ip, u.Database_tarsel_ip_ro,
                u.Database_tarsel_port, u.Database_tarsel_port_ro);
      WithRecord(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
      SaveRecord(run->idx, done);
    };
    if (!run->test_video) return finish();
    run->started = clock_.Steady();
    t.pelto_Detect_Connection([this, run, finish](std::string) {
      auto& u = run->t->CfgInUse;
      u.Pelto_test_time = ElapsedMs(clock_, run->started);
      WithRecord(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
      vlog::Logf("[177] peltoip: {}", vlog::Outside(u.Pelto_ip));
      finish();
    });
  });
}

void VantaConnectionsType::Detect_Connection_Nuvem1(int64_t clienteid, Done done) {
  Detect_Connection_Cloud(clienteid, "Nuvem1", std::move(done));
}

void VantaConnectionsType::Detect_Connection_Nuvem2(int64_t clienteid, Done done) {
  Detect_Connection_Cloud(clienteid, "Nuvem2", std::move(done));
}

void VantaConnectionsType::Detect_Connection_Cloud(int64_t clienteid, const char* site, Done done) {
  VantaTestes::Env env = RaceEnv();
  // Cloud clients are not looked up in the device list.
  env.devip = [](int64_t) { return std::string(); };
  vlog::Logf("Detect_Connection_{}: {}", site, clienteid);
  auto run = NewRun(*this, clienteid, env);
  if (!run) return done();
  VantaTestes& t = *run->t;
  auto& c = t.Cliente;
  auto& u = t.CfgInUse;
  if (!u.Data_Already_Loaded) {
    u.Id = c.Id;
    u.Nome = c.Nome;
    FirstDetection(u, c, clock_.WallTime());
    WithRecord(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
  }
  const auto& hosts = settings_.webserver_cloud_hosts;
  u.WebserverUrl = hosts.empty() ? std::string() : hosts.front();
  u.Acesso_ip = c.Acesso_ip;
  u.Database_acesso_ip = c.Database_acesso_ip;
  u.Tarsel_ip = c.Tarsel_ip;
  u.Database_tarsel_ip = c.Database_tarsel_ip;
  u.Lusko_server = c.Lusko_server;
  u.Mirvo = u_strings::UsableAddress(c.Mirvo_ip) ? c.Mirvo_ip : c.Tarsel_ip;

  run->started = clock_.Steady();
  t.webserver_Detect_Connection([this, run, done](std::string) {
    auto& u = run->t->CfgInUse;
    u.Webserver_test_time = ElapsedMs(clock_, run->started);
    WithRecord(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
    u.Webserver_Ip = u.WebserverUrl;
    Detect_Connection_Nuvem1_Database(u);
    WithRecord(run->idx, [&](VantaConnectionInfoType& rec) { rec.CfgInUse = u; });
    SaveRecord(run->idx, done);
  });
}
