// The video-server probe and detection: the local race over seven tasks with staggered
// starts (the VPN after 100 ms, the relays after 250, 50, 50 and 1000 ms, each only while
// nothing has passed), the decision with a second probe of each filled slot in the order
// detected, configured, VPN, relay, and the variant of the suite's cloud machines, which
// reach clients' video servers over their VPN addresses only.
#include <memory>

#include "qorlibs/json.h"
#include "vantad/detect/probe_url.h"
#include "vantad/detect/race.h"
#include "vantad/detect/vanta_testes.h"
#include "vantad/log.h"

void VantaTestes::pelto_Test_Connection(const std::string& host, int64_t devid, CodeDone done) {
  h.ClienteId = Cliente.Id;
  const int64_t clienteid = Cliente.Id;
  const std::string url = "https://" + host + "/pelto/Info.QORT";
  std::string bad;
  if (!probe::UrlBuiltFrom(url, host, &bad)) {
    // As the getter fails on a URL it cannot make into a request: nothing is sent.
    vlog::Logf("\nErro: {}", bad);
    vlog::Logf("Error: {}", url);
    return done(1);
  }
  auto req = race::ProbeRequest(url, clienteid, env_.settings->max_reply_bytes);
  probe::Engine::Get().Fetch(
      std::move(req), [host, url, devid, clienteid, done = std::move(done)](probe::Result r) {
        // The getter's rules: its own error lines, then the body whatever the status.
        if (r.bad_url)
          vlog::Logf("\nErro: {}", r.error);
        else if (!r.ok)
          vlog::Logf("\nERRO: {}", r.error);
        const std::string text = r.ok ? r.body : std::string();
        if (text.empty()) {
          vlog::Logf("Error: {}", url);
          return done(TProbeCode(1, r.queue_timeout));
        }
        VantaServerInfoType info;
        qjson::Read(text, info);
        vlog::Line(qjson::Marshal(info));
        if (info.Server_id > 0 && devid > 0 && info.Server_id != devid) {
          vlog::Logf("PELTO: Error: hdevid: {} devid: {}", info.Server_id, devid);
          return done(1);
        }
        if ((info.Server_clienteid > 0 && info.Server_clienteid == clienteid) ||
            (info.ClienteId > 0 && info.ClienteId == clienteid)) {
          vlog::Logf("PELTO OK: {}", host);
          return done(0);
        }
        vlog::Logf("PELTO: Error: server_clienteid: {} clienteid: {}", info.Server_clienteid,
                   clienteid);
        done(1);
      });
}

// Only a local server is searched for, and done then gets the chosen address or an empty text. The
// two cloud types are marked as not tested without a probe; any other type leaves CfgInUse
// untouched.
void VantaTestes::pelto_Detect_Connection(TextDone done) {
  if (Cliente.Server_type == "local") return pelto_Detect_Connection_Server_Local(std::move(done));
  if (Cliente.Server_type == "nuvem1" || Cliente.Server_type == "nuvem2") {
    CfgInUse.Pelto_contest = kContestNotTested;
    return done("");
  }
  done("");
}

void VantaTestes::pelto_Detect_Connection_Server_Local(TextDone done) {
  auto self = shared_from_this();
  const int64_t gid = Cliente.Pelto_GID;
  if (gid == env_.my_devid) {
    CfgInUse.Pelto_via_proxy = false;
    CfgInUse.Pelto_via_vpn = false;
    CfgInUse.Pelto_ip = "127.0.0.1";
    pelto_Test_Connection("127.0.0.1", gid, [self, done = std::move(done)](int code) {
      self->CfgInUse.Pelto_contest = code;
      done("127.0.0.1");
    });
    return;
  }
  vlog::Logf("this_devid: {} server local: tctx.Cliente.Pelto_GID: {}", env_.my_devid, gid);
  if (IsQORCloudMachine()) {
    vlog::Logf("CLOUD SERVER QOR. Conectando ao cliente via VPN");
    return pelto_Detect_Connection_Server_Local_QOR_CloudMachine(std::move(done));
  }

  struct Run {
    std::string ipdetectadorede, ipconfigurado, vpnip, ipproxy;
    bool detectado = false;
    std::unique_ptr<race::TWake> wake;
  };
  enum class Via { kDirect, kVpn, kProxy };
  auto run = std::make_shared<Run>();

  // The decision: each filled slot is probed again, in order, until one passes.
  auto decide = [self, run, gid, done = std::move(done)]() mutable {
    struct Choice {
      std::string Run::*slot;
      Via via;
    };
    static constexpr Choice kOrder[] = {{&Run::ipdetectadorede, Via::kDirect},
                                        {&Run::ipconfigurado, Via::kDirect},
                                        {&Run::vpnip, Via::kVpn},
                                        {&Run::ipproxy, Via::kProxy}};
    using Step = std::function<void(size_t)>;
    auto step = std::make_shared<Step>();
    *step = [self, run, gid, done, weak = std::weak_ptr<Step>(step)](size_t i) {
      if (i >= std::size(kOrder)) return done("");
      std::string addr;
      {
        std::lock_guard<std::mutex> g(run->wake->mu);
        addr = (*run).*kOrder[i].slot;  // read when the decision reaches it
      }
      auto next = weak.lock();
      if (addr.size() < 7) return (*next)(i + 1);
      self->pelto_Test_Connection(addr, gid, [self, done, next, addr, i](int code) {
        self->CfgInUse.Pelto_contest = code;
        if (code != 0) return (*next)(i + 1);
        self->CfgInUse.Pelto_via_vpn = kOrder[i].via == Via::kVpn;
        self->CfgInUse.Pelto_via_proxy = kOrder[i].via == Via::kProxy;
        self->CfgInUse.Pelto_ip = addr;
        done(addr);
      });
    };
    (*step)(0);
  };
  run->wake = std::make_unique<race::TWake>(7, std::move(decide));

  // A probe's code goes into CfgInUse until the waiter wakes; a pass also claims the slot.
  const auto finish = [self, run](TProbeCode code, bool pass, std::string Run::*slot, Via via,
                                  const std::string& addr) {
    race::CountProbe("video",
                     slot == &Run::ipdetectadorede ? "detected"
                     : slot == &Run::ipconfigurado ? "configured"
                     : slot == &Run::vpnip         ? "vpn"
                                                   : "relay",
                     code);
    // After the wake-up only the decision writes CfgInUse; a late pass still fills its slot.
    const bool woke = run->wake->Woke();
    if (!woke) self->CfgInUse.Pelto_contest = code;
    if (!pass) return;
    {
      std::lock_guard<std::mutex> g(run->wake->mu);
      (*run).*slot = addr;
      run->detectado = true;
    }
    if (!woke) {
      self->CfgInUse.Pelto_via_vpn = via == Via::kVpn;
      self->CfgInUse.Pelto_via_proxy = via == Via::kProxy;
      self->CfgInUse.Pelto_ip = addr;
    }
    run->wake->Signal();
  };
  const auto detectado = [run] {
    std::lock_guard<std::mutex> g(run->wake->mu);
    return run->detectado;
  };

  // Detected address, at once.
  const std::string detected = gid > 0 ? env_.devip(gid) : std::string();
  if (gid <= 0 || detected.size() < 7) {
    run->wake->End();
  } else {
    pelto_Test_Connection(detected, gid, [run, finish, detected](TProbeCode code) {
      finish(code, code == 0 || detected == "127.0.0.1", &Run::ipdetectadorede, Via::kDirect,
             detected);
      run->wake->End();
    });
  }
  // Configured address, at once.
  pelto_Test_Connection(Cliente.Pelto_ip, gid,
                        [run, finish, addr = Cliente.Pelto_ip](TProbeCode code) {
                          finish(code, code == 0, &Run::ipconfigurado, Via::kDirect, addr);
                          run->wake->End();
                        });
  // VPN addresses after 100 ms, one after another, only while nothing has passed.
  auto vpns = std::make_shared<std::vector<std::string>>();
  if (Cliente.Vpns)
    for (const auto& v : *Cliente.Vpns)
      if (v.Ipv4.size() >= 7) vpns->push_back(v.Ipv4);
  probe::Engine::Get().After(std::chrono::milliseconds(100), [self, run, finish, detectado, vpns,
                                                              gid] {
    if (detectado()) return run->wake->End();
    using Step = std::function<void(size_t)>;
    auto step = std::make_shared<Step>();
    *step = [self, run, finish, vpns, gid, weak = std::weak_ptr<Step>(step)](size_t i) {
      // Once the race is decided the rest of the list is not worth a probe.
      if (i >= vpns->size() || run->wake->Woke()) return run->wake->End();
      auto next = weak.lock();
      self->pelto_Test_Connection((*vpns)[i], gid, [run, finish, vpns, next, i](TProbeCode code) {
        finish(code, code == 0, &Run::vpnip, Via::kVpn, (*vpns)[i]);
        if (code != 0) return (*next)(i + 1);
        run->wake->End();
      });
    };
    (*step)(0);
  });
  // Relays, each after its own delay, only while nothing has passed.
  static constexpr int kRelayDelayMs[] = {250, 50, 50, 1000};
  const auto& relays = env_.settings->pelto_proxy_hosts;
  for (size_t k = 0; k < std::size(kRelayDelayMs); ++k) {
    if (k >= relays.size()) {
      run->wake->End();
      continue;
    }
    probe::Engine::Get().After(std::chrono::milliseconds(kRelayDelayMs[k]),
                               [self, run, finish, detectado, host = relays[k], gid] {
                                 if (detectado()) return run->wake->End();
                                 self->pelto_Test_Connection(
                                     host, gid, [run, finish, host](TProbeCode code) {
                                       finish(code, code == 0, &Run::ipproxy, Via::kProxy, host);
                                       run->wake->End();
                                     });
                               });
  }
}

void VantaTestes::pelto_Detect_Connection_Server_Local_QOR_CloudMachine(TextDone done) {
  auto self = shared_from_this();
  const int64_t gid = Cliente.Pelto_GID;
  std::vector<std::string> targets;
  if (Cliente.Vpns) {
    for (const auto& v : *Cliente.Vpns) {
      vlog::Logf("clienteid: {} devid: {} vpn: {} vpn.Devid: {}", Cliente.Id, gid, v.Ipv4, v.Devid);
      if (v.Devid == gid) targets.push_back(v.Ipv4);
    }
  }
  struct Run {
    std::string ipdetectadorede;
    bool detectado = false;
    std::unique_ptr<race::TWake> wake;
  };
  auto run = std::make_shared<Run>();
  run->wake = std::make_unique<race::TWake>(static_cast<int>(targets.size()),
                                            [self, run, done = std::move(done)] {
                                              std::string addr;
                                              {
                                                std::lock_guard<std::mutex> g(run->wake->mu);
                                                if (run->detectado) addr = run->ipdetectadorede;
                                              }
                                              if (!addr.empty()) {
                                                self->CfgInUse.Pelto_via_vpn = true;
                                                self->CfgInUse.Pelto_via_proxy = false;
                                                self->CfgInUse.Pelto_ip = addr;
                                                self->CfgInUse.Pelto_contest = 0;
                                              }
                                              done(addr);
                                            });
  if (targets.empty()) return run->wake->Signal();  // nothing to wait for
  for (const auto& addr : targets) {
    pelto_Test_Connection(addr, gid, [run, addr](int code) {
      bool first = false;
      if (code == 0) {
        std::lock_guard<std::mutex> g(run->wake->mu);
        if (!run->detectado) run->detectado = true, run->ipdetectadorede = addr, first = true;
      }
      if (first) run->wake->Signal();
      run->wake->End();
    });
  }
}
