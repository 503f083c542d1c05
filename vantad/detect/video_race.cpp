// The video-server probe and detection: the local race over seven tasks with staggered
// starts (the VPN after 100 ms, the relays after 250, 50, 50 and 1000 ms, each only while
// nothing has passed), the decision with a second probe of each filled slot in the order
// detected, configured, VPN, relay, and the variant of the suite's cloud machines, which
// reach clients' video servers over their VPN addresses only.
#include <memory>

#include "qorlibs/json.h"
#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/detect/race.h"
#include "vantad/detect/race_context.h"
#include "vantad/net/probe_url.h"

void VantaTestes::pelto_Test_Connection(const std::string& host, int64_t devid, CodeDone done) {
  pelto_Probe(host, devid, [done = std::move(done)](int code, raceacct::TProbeNote n) {
    done(race::CodeOf(code, n));
  });
}

void VantaTestes::pelto_Probe(const std::string& host, int64_t devid, NoteDone done) {
  const int64_t clienteid = Cliente.Id;
  const std::string url = "https://" + host + "/pelto/Info.QORT";
  std::string bad;
  if (!probe::UrlBuiltFrom(url, host, &bad)) {
    // As the getter fails on a URL it cannot make into a request: nothing is sent.
    vlog::Logf("\nErro: {}", vlog::Outside(bad));
    vlog::Logf("Error: {}", vlog::Outside(url));
    return done(1, race::BadUrl(bad));
  }
  auto req = race::ProbeRequest(url, clienteid, env_.settings->max_reply_bytes);
  env_.engine->Fetch(std::move(req), [host, url, devid, clienteid,
                                      done = std::move(done)](probe::Result r) {
    // The getter's rules: its own error lines, then the body whatever the status.
    if (r.bad_url)
      vlog::Logf("\nErro: {}", vlog::Outside(r.error));
    else if (!r.ok)
      vlog::Logf("\nERRO: {}", vlog::Outside(r.error));
    const std::string text = r.ok ? r.body : std::string();
    if (text.empty()) {
      vlog::Logf("Error: {}", vlog::Outside(url));
      return done(1, r.ok ? race::RefusedAnswer(r.status, 0, true) : raceacct::FailedRequest(r));
    }
    VantaServerInfoType info;
    qjson::Read(text, info);
    vlog::Logf("{}", vlog::Outside(qjson::Marshal(info)));
    if (info.Server_id > 0 && devid > 0 && info.Server_id != devid) {
      vlog::Logf("PELTO: Error: hdevid: {} devid: {}", info.Server_id, devid);
      return done(1, race::OtherDevice(info.Server_id, devid));
    }
    if ((info.Server_clienteid > 0 && info.Server_clienteid == clienteid) ||
        (info.ClienteId > 0 && info.ClienteId == clienteid)) {
      vlog::Logf("PELTO OK: {}", vlog::Outside(host));
      return done(0, {raceacct::Result::kOk, ""});
    }
    vlog::Logf("PELTO: Error: server_clienteid: {} clienteid: {}", info.Server_clienteid,
               clienteid);
    done(1,
         race::RefusedAnswer(
             r.status, info.Server_clienteid > 0 ? info.Server_clienteid : info.ClienteId, false));
  });
}

void VantaTestes::pelto_Detect_Connection(TextDone done) {
  if (Cliente.Server_type == "local") return pelto_Detect_Connection_Server_Local(std::move(done));
  if (Cliente.Server_type == "nuvem1" || Cliente.Server_type == "nuvem2") {
    CfgInUse.Pelto_contest = kContestNotTested;
    return done("");
  }
  done("");
}

void VantaTestes::pelto_Detect_Connection_Server_Local(TextDone done) {
  using raceacct::Kind;
  auto self = shared_from_this();
  const int64_t gid = Cliente.Pelto_GID;
  if (gid == env_.my_devid) {
    auto log = NewRaceLog(raceacct::Server::kVideo);
    const int row = log->Add(Kind::kOwn, "127.0.0.1");
    log->Start(row);
    CfgInUse.Pelto_via_proxy = false;
    CfgInUse.Pelto_via_vpn = false;
    CfgInUse.Pelto_ip = "127.0.0.1";
    pelto_Probe("127.0.0.1", gid,
                [self, log, row, done = std::move(done)](int code, raceacct::TProbeNote n) {
                  log->Finish(row, std::move(n));
                  log->Decide(row, raceacct::Why::kDecisionOrder);  // taken by rule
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
    // The row of the candidate that filled each slot, and of the first pass.
    int row_detectado = -1, row_configurado = -1, row_vpn = -1, row_proxy = -1;
    int first_row = -1;
    bool detectado = false;
    std::shared_ptr<raceacct::TRaceLog> log;
    std::unique_ptr<race::TWake> wake;
  };
  enum class Via { kDirect, kVpn, kProxy };
  auto run = std::make_shared<Run>();
  run->log = NewRaceLog(raceacct::Server::kVideo);
  auto& log = run->log;

  // The decision: each filled slot is probed again, in order, until one passes.
  auto decide = [self, run, gid, done = std::move(done)]() mutable {
    struct Choice {
      std::string Run::*slot;
      int Run::*row;
      Via via;
    };
    static constexpr Choice kOrder[] = {{&Run::ipdetectadorede, &Run::row_detectado, Via::kDirect},
                                        {&Run::ipconfigurado, &Run::row_configurado, Via::kDirect},
                                        {&Run::vpnip, &Run::row_vpn, Via::kVpn},
                                        {&Run::ipproxy, &Run::row_proxy, Via::kProxy}};
    // `failed`: a slot ahead failed its second probe.
    using Step = std::function<void(size_t, bool)>;
    auto step = std::make_shared<Step>();
    *step = [self, run, gid, done, weak = std::weak_ptr<Step>(step)](size_t i, bool failed) {
      if (i >= std::size(kOrder)) {
        run->log->Decide(-1, raceacct::Why::kNone);
        return done("");
      }
      std::string addr;
      int row = -1, first = -1;
      {
        std::lock_guard<std::mutex> g(run->wake->mu);
        addr = (*run).*kOrder[i].slot;  // read when the decision reaches it
        row = (*run).*kOrder[i].row;
        first = run->first_row;
      }
      auto next = weak.lock();
      if (!u_strings::UsableAddress(addr)) return (*next)(i + 1, failed);
      const int again = run->log->Again(row);
      self->pelto_Probe(addr, gid,
                        [self, run, done, next, addr, i, row, first, again, failed](
                            int code, raceacct::TProbeNote n) {
                          run->log->Finish(again, std::move(n));
                          self->CfgInUse.Pelto_contest = code;
                          if (code != 0) return (*next)(i + 1, true);
                          run->log->Decide(row, failed         ? raceacct::Why::kSecondProbe
                                                : row == first ? raceacct::Why::kFirstPass
                                                               : raceacct::Why::kDecisionOrder);
                          self->CfgInUse.Pelto_via_vpn = kOrder[i].via == Via::kVpn;
                          self->CfgInUse.Pelto_via_proxy = kOrder[i].via == Via::kProxy;
                          self->CfgInUse.Pelto_ip = addr;
                          done(addr);
                        });
    };
    (*step)(0, false);
  };
  run->wake = std::make_unique<race::TWake>(7, std::move(decide));

  // A probe's code goes into CfgInUse until the waiter wakes; a pass also claims the slot.
  const auto finish = [self, run](int code, bool pass, std::string Run::*slot, int Run::*slot_row,
                                  Via via, const std::string& addr, int row,
                                  raceacct::TProbeNote n) {
    race::CountProbe("video",
                     slot == &Run::ipdetectadorede ? "detected"
                     : slot == &Run::ipconfigurado ? "configured"
                     : slot == &Run::vpnip         ? "vpn"
                                                   : "relay",
                     race::CodeOf(code, n));
    run->log->Finish(row, std::move(n));
    // After the wake-up only the decision writes CfgInUse; a late pass still fills its slot.
    const bool woke = run->wake->Woke();
    if (!woke) self->CfgInUse.Pelto_contest = code;
    if (!pass) return;
    {
      std::lock_guard<std::mutex> g(run->wake->mu);
      (*run).*slot = addr;
      (*run).*slot_row = row;
      if (run->first_row < 0) run->first_row = row;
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
  const int row_detected = log->Add(Kind::kDetected, detected);
  if (gid <= 0 || !u_strings::UsableAddress(detected)) {
    log->Skip(row_detected, gid <= 0           ? "device id 0 or less"
                            : detected.empty() ? "not seen by discovery"
                                               : "address shorter than 7 characters");
    run->wake->End();
  } else {
    log->Start(row_detected);
    pelto_Probe(detected, gid,
                [run, finish, detected, row_detected](int code, raceacct::TProbeNote n) {
                  finish(code, code == 0 || detected == "127.0.0.1", &Run::ipdetectadorede,
                         &Run::row_detectado, Via::kDirect, detected, row_detected, std::move(n));
                  run->wake->End();
                });
  }
  // Configured address, at once.
  const int row_configured = log->Add(Kind::kConfigured, Cliente.Pelto_ip);
  log->Start(row_configured);
  pelto_Probe(
      Cliente.Pelto_ip, gid,
      [run, finish, addr = Cliente.Pelto_ip, row_configured](int code, raceacct::TProbeNote n) {
        finish(code, code == 0, &Run::ipconfigurado, &Run::row_configurado, Via::kDirect, addr,
               row_configured, std::move(n));
        run->wake->End();
      });
  // VPN addresses after 100 ms, one after another, only while nothing has passed.
  std::vector<std::string> all_vpns;
  if (Cliente.Vpns)
    for (const auto& v : *Cliente.Vpns) all_vpns.push_back(v.Ipv4);
  const std::vector<int> vpn_rows = log->AddVpns(all_vpns);
  auto vpns = std::make_shared<std::vector<std::pair<std::string, int>>>();
  for (size_t i = 0; i < all_vpns.size(); ++i)
    if (u_strings::UsableAddress(all_vpns[i])) vpns->emplace_back(all_vpns[i], vpn_rows[i]);
  env_.engine->After(std::chrono::milliseconds(100), [self, run, finish, detectado, vpns, gid] {
    if (detectado()) return run->wake->End();
    using Step = std::function<void(size_t)>;
    auto step = std::make_shared<Step>();
    *step = [self, run, finish, vpns, gid, weak = std::weak_ptr<Step>(step)](size_t i) {
      // Once the race is decided the rest of the list is not worth a probe.
      if (i >= vpns->size() || run->wake->Woke()) return run->wake->End();
      auto next = weak.lock();
      run->log->Start((*vpns)[i].second);
      self->pelto_Probe(
          (*vpns)[i].first, gid, [run, finish, vpns, next, i](int code, raceacct::TProbeNote n) {
            const auto& [addr, row] = (*vpns)[i];
            finish(code, code == 0, &Run::vpnip, &Run::row_vpn, Via::kVpn, addr, row, std::move(n));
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
    const int row = log->Add(Kind::kRelay, relays[k]);
    env_.engine->After(std::chrono::milliseconds(kRelayDelayMs[k]), [self, run, finish, detectado,
                                                                     host = relays[k], gid, row] {
      if (detectado()) return run->wake->End();
      run->log->Start(row);
      self->pelto_Probe(host, gid, [run, finish, host, row](int code, raceacct::TProbeNote n) {
        finish(code, code == 0, &Run::ipproxy, &Run::row_proxy, Via::kProxy, host, row,
               std::move(n));
        run->wake->End();
      });
    });
  }
}

void VantaTestes::pelto_Detect_Connection_Server_Local_QOR_CloudMachine(TextDone done) {
  auto self = shared_from_this();
  const int64_t gid = Cliente.Pelto_GID;
  auto log = NewRaceLog(raceacct::Server::kVideo);
  std::vector<std::string> all_vpns;
  if (Cliente.Vpns)
    for (const auto& v : *Cliente.Vpns) all_vpns.push_back(v.Ipv4);
  // Here every entry of the video server's device is probed, whatever its length.
  const std::vector<int> rows = log->AddVpns(all_vpns, false);
  std::vector<std::pair<std::string, int>> targets;
  if (Cliente.Vpns) {
    size_t i = 0;
    for (const auto& v : *Cliente.Vpns) {
      vlog::Logf("clienteid: {} devid: {} vpn: {} vpn.Devid: {}", Cliente.Id, gid,
                 vlog::Outside(v.Ipv4), v.Devid);
      if (v.Devid == gid)
        targets.emplace_back(v.Ipv4, rows[i]);
      else
        log->Skip(rows[i], "device " + std::to_string(v.Devid) + " is not the video server");
      ++i;
    }
  }
  struct Run {
    std::string ipdetectadorede;
    int row = -1;
    bool detectado = false;
    std::shared_ptr<raceacct::TRaceLog> log;
    std::unique_ptr<race::TWake> wake;
  };
  auto run = std::make_shared<Run>();
  run->log = log;
  run->wake = std::make_unique<race::TWake>(static_cast<int>(targets.size()),
                                            [self, run, done = std::move(done)] {
                                              std::string addr;
                                              int row = -1;
                                              {
                                                std::lock_guard<std::mutex> g(run->wake->mu);
                                                if (run->detectado)
                                                  addr = run->ipdetectadorede, row = run->row;
                                              }
                                              run->log->Decide(row, raceacct::Why::kFirstPass);
                                              if (!addr.empty()) {
                                                self->CfgInUse.Pelto_via_vpn = true;
                                                self->CfgInUse.Pelto_via_proxy = false;
                                                self->CfgInUse.Pelto_ip = addr;
                                                self->CfgInUse.Pelto_contest = 0;
                                              }
                                              done(addr);
                                            });
  if (targets.empty()) return run->wake->Signal();  // nothing to wait for
  for (const auto& [addr, row] : targets) {
    run->log->Start(row);
    pelto_Probe(addr, gid, [run, addr = addr, row = row](int code, raceacct::TProbeNote n) {
      run->log->Finish(row, std::move(n));
      bool first = false;
      if (code == 0) {
        std::lock_guard<std::mutex> g(run->wake->mu);
        if (!run->detectado)
          run->detectado = true, run->ipdetectadorede = addr, run->row = row, first = true;
      }
      if (first) run->wake->Signal();
      run->wake->End();
    });
  }
}
