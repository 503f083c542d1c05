// The web-server probe and the web-server races: the local race over five candidates (first
// signal wins, decided in the order detected, configured, relay, VPN) and the cloud race over
// the cloud web-server hosts, whose winner is kept for the whole process.
#include <algorithm>
#include <charconv>
#include <memory>

#include "qorlibs/json.h"
#include "vantad/detect/probe_url.h"
#include "vantad/detect/race.h"
#include "vantad/detect/vanta_testes.h"
#include "vantad/log.h"

namespace {

// The whole value must be a number: an empty header, "12a" or a number too large for 64 bits gives
// 0, which the probe reads as not stated.
int64_t HeaderInt(const probe::Result& r, std::string_view name) {
  const std::string v = r.Header(name);
  int64_t out = 0;
  const auto res = std::from_chars(v.data(), v.data() + v.size(), out);
  return (res.ec == std::errc() && res.ptr == v.data() + v.size()) ? out : 0;
}

// Process-wide state of the cloud race.
std::mutex g_nuvem_lock;
std::string g_nuvem_webserver_host;
// True from the moment a caller takes on the race until its outcome is recorded. A path that sets
// it must also clear it, or later callers would be answered with the empty host for good.
bool g_nuvem_webserver_busy = false;

}  // namespace

void VantaTestes::ResetCloudHostForTest() {
  std::lock_guard<std::mutex> g(g_nuvem_lock);
  g_nuvem_webserver_host.clear();
  g_nuvem_webserver_busy = false;
}

bool VantaTestes::IsQORCloudMachine() const {
  const auto& ids = env_.settings->cloud_machine_ids;
  return std::find(ids.begin(), ids.end(), env_.my_devid) != ids.end();
}

void VantaTestes::webserver_Test_Connection(const std::string& host, int64_t devid, CodeDone done) {
  const int64_t clienteid = Cliente.Id;
  const std::string server_type = Cliente.Server_type;
  const std::string url = "https://" + host + "/zeb/system/ServerInfo.QORT";
  std::string bad;
  if (!probe::UrlBuiltFrom(url, host, &bad)) {
    vlog::Logf("\nErro: {}", bad);
    return done(1);
  }
  auto req = race::ProbeRequest(url, clienteid, env_.settings->max_reply_bytes);
  probe::Engine::Get().Fetch(std::move(req), [host, devid, clienteid, server_type,
                                              done = std::move(done)](probe::Result r) {
    if (r.bad_url) {
      vlog::Logf("\nErro: {}", r.error);
      return done(1);
    }
    if (!r.ok) {
      vlog::Logf("\nERRO: {}", r.error);
      return done(TProbeCode(1, r.queue_timeout));
    }
    if (r.body.empty()) return done(1);
    VantaServerInfoType info;
    qjson::Read(r.body, info);
    const int64_t server_id = info.Server_id != 0 ? info.Server_id : HeaderInt(r, "_server_id");
    if (server_id > 0 && devid > 0 && server_id != devid) {
      vlog::Logf("WEBSERVER: Error: hdevid: {} devid: {}", server_id, devid);
      return done(1);
    }
    const int64_t server_cliente =
        info.Server_clienteid != 0 ? info.Server_clienteid : HeaderInt(r, "clienteid");
    if ((server_cliente > 0 && server_cliente == clienteid) ||
        (info.ClienteId > 0 && info.ClienteId == clienteid)) {
      vlog::Logf("Webserver OK: {}", host);
      return done(0);
    }
    // Cloud hosts serve many clients and need not name this one.
    if (server_type == "nuvem1") {
      vlog::Logf("Webserver NUVEM1 OK: {}", host);
      return done(0);
    }
    if (server_type == "nuvem2") {
      vlog::Logf("Webserver NUVEM2 OK: {}", host);
      return done(0);
    }
    vlog::Logf("Webserver: Error: server_clienteid: {} clienteid: {}", server_cliente, clienteid);
    done(1);
  });
}

void VantaTestes::webserver_Detect_Connection(TextDone done) {
  if (Cliente.Server_type == "local")
    return webserver_Detect_Connection_Server_Local(std::move(done));
  if (Cliente.Server_type == "nuvem1" || Cliente.Server_type == "nuvem2")
    return webserver_Detect_Connection_Server_Nuvem1(std::move(done));
  // With another server type no race starts and CfgInUse stays as it was.
  done("");
}

void VantaTestes::webserver_Detect_Connection_Server_Local(TextDone done) {
  auto self = shared_from_this();
  const int64_t gid = Cliente.Webserver_GID;
  if (gid == env_.my_devid) {
    webserver_Test_Connection("127.0.0.1", gid, [self, done = std::move(done)](TProbeCode code) {
      race::CountProbe("web", "own", code);
      self->CfgInUse.Webserver_contest = code;
      self->CfgInUse.Webserver_via_proxy = false;
      self->CfgInUse.Webserver_via_vpn = false;
      done("127.0.0.1");
    });
    return;
  }

  struct Run {
    std::string ipdetectadorede, ipconfigurado, vpnip, ipproxy;
    std::unique_ptr<race::TWake> wake;
  };
  auto run = std::make_shared<Run>();
  run->wake = std::make_unique<race::TWake>(5, [self, run, done = std::move(done)] {
    std::string addr;
    bool proxy = false, vpn = false;
    {
      std::lock_guard<std::mutex> g(run->wake->mu);
      if (!run->ipdetectadorede.empty())
        addr = run->ipdetectadorede;
      else if (!run->ipconfigurado.empty())
        addr = run->ipconfigurado;
      else if (!run->ipproxy.empty())
        addr = run->ipproxy, proxy = true;
      else if (!run->vpnip.empty())
        addr = run->vpnip, vpn = true;
    }
    if (!addr.empty()) {
      self->CfgInUse.Webserver_contest = 0;
      self->CfgInUse.Webserver_via_proxy = proxy;
      self->CfgInUse.Webserver_via_vpn = vpn;
      self->CfgInUse.WebserverUrl = addr;
      self->CfgInUse.Webserver_Ip = addr;
    }
    done(addr);
  });
  const auto fill = [run](std::string Run::*slot, std::string addr) {
    {
      std::lock_guard<std::mutex> g(run->wake->mu);
      (*run).*slot = std::move(addr);
    }
    run->wake->Signal();
  };

  // Detected address.
  const std::string detected = gid > 0 ? env_.devip(gid) : std::string();
  if (gid <= 0 || detected.size() < 7) {
    run->wake->End();
  } else {
    webserver_Test_Connection(detected, gid, [run, fill, detected](TProbeCode code) {
      race::CountProbe("web", "detected", code);
      if (code == 0 || detected == "127.0.0.1") fill(&Run::ipdetectadorede, detected);
      run->wake->End();
    });
  }
  // Configured address, unchanged.
  webserver_Test_Connection(Cliente.WebserverUrl, gid,
                            [run, fill, addr = Cliente.WebserverUrl](TProbeCode code) {
                              race::CountProbe("web", "configured", code);
                              if (code == 0) fill(&Run::ipconfigurado, addr);
                              run->wake->End();
                            });
  // VPN addresses, one after another.
  auto vpns = std::make_shared<std::vector<std::string>>();
  if (Cliente.Vpns)
    for (const auto& v : *Cliente.Vpns)
      if (v.Ipv4.size() >= 7) vpns->push_back(v.Ipv4);
  // The walk holds itself only through the pending probe's completion, so it ends with its
  // last probe.
  using Step = std::function<void(size_t)>;
  auto next_vpn = std::make_shared<Step>();
  *next_vpn = [self, run, fill, vpns, gid, weak = std::weak_ptr<Step>(next_vpn)](size_t i) {
    // Once the race is decided the rest of the list is not worth a probe.
    if (i >= vpns->size() || run->wake->Woke()) return run->wake->End();
    auto next = weak.lock();
    self->webserver_Test_Connection((*vpns)[i], gid, [run, fill, vpns, next, i](TProbeCode code) {
      race::CountProbe("web", "vpn", code);
      if (code != 0) return (*next)(i + 1);
      fill(&Run::vpnip, (*vpns)[i]);
      run->wake->End();
    });
  };
  (*next_vpn)(0);
  // The two relays, into the same slot.
  for (size_t k = 0; k < 2; ++k) {
    const auto& relays = env_.settings->webserver_proxy_hosts;
    if (k >= relays.size()) {
      run->wake->End();
      continue;
    }
    webserver_Test_Connection(relays[k], gid, [run, fill, host = relays[k]](TProbeCode code) {
      race::CountProbe("web", "relay", code);
      if (code == 0) fill(&Run::ipproxy, host);
      run->wake->End();
    });
  }
}

void VantaTestes::webserver_Detect_Connection_Server_Nuvem1(TextDone done) {
  {
    std::unique_lock<std::mutex> g(g_nuvem_lock);
    if (g_nuvem_webserver_busy) {
      const std::string host = g_nuvem_webserver_host;
      g.unlock();
      return done(host);
    }
    g_nuvem_webserver_busy = true;
    if (!g_nuvem_webserver_host.empty()) {
      g_nuvem_webserver_busy = false;
      const std::string host = g_nuvem_webserver_host;
      g.unlock();
      return done(host);
    }
  }
  const auto& hosts = env_.settings->webserver_cloud_hosts;
  if (hosts.empty()) {  // nothing to race: as a race in which no host passed
    {
      std::lock_guard<std::mutex> g(g_nuvem_lock);
      g_nuvem_webserver_busy = false;
    }
    return done("");
  }
  auto self = shared_from_this();
  struct Run {
    std::string ipdetectado;
    std::unique_ptr<race::TWake> wake;
  };
  auto run = std::make_shared<Run>();
  run->wake = std::make_unique<race::TWake>(
      static_cast<int>(hosts.size()), [self, run, done = std::move(done)] {
        std::string host;
        {
          std::lock_guard<std::mutex> g(run->wake->mu);
          host = run->ipdetectado;
        }
        if (!host.empty()) {
          self->CfgInUse.Webserver_contest = 0;
          vlog::Logf("clienteid: {} vantaserver: {}", self->Cliente.Id, host);
        }
        {
          std::lock_guard<std::mutex> g(g_nuvem_lock);
          g_nuvem_webserver_host = host;
          g_nuvem_webserver_busy = false;
        }
        done(host);
      });
  for (const auto& host : hosts) {
    webserver_Test_Connection(host, Cliente.Webserver_GID, [run, host](TProbeCode code) {
      race::CountProbe("web", "cloud", code);
      if (code == 0) {
        bool first = false;
        {
          std::lock_guard<std::mutex> g(run->wake->mu);
          if (run->ipdetectado.empty()) run->ipdetectado = host, first = true;
        }
        if (first) run->wake->Signal();
      }
      run->wake->End();
    });
  }
}
