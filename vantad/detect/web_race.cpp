// The web-server probe and the web-server races: the local race over five candidates (first
// signal wins, decided in the order detected, configured, relay, VPN) and the cloud race over
// the cloud web-server hosts, whose winner is kept for the whole process.
#include <algorithm>
#include <charconv>
#include <memory>

#include "qorlibs/json.h"
#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/detect/race.h"
#include "vantad/detect/race_context.h"
#include "vantad/net/probe_url.h"

namespace {

int64_t HeaderInt(const probe::Result& r, std::string_view name) {
  const std::string v = r.Header(name);
  int64_t out = 0;
  const auto res = std::from_chars(v.data(), v.data() + v.size(), out);
  return (res.ec == std::errc() && res.ptr == v.data() + v.size()) ? out : 0;
}

}  // namespace

bool VantaTestes::IsQORCloudMachine() const {
  const auto& ids = env_.settings->cloud_machine_ids;
  return std::find(ids.begin(), ids.end(), env_.my_devid) != ids.end();
}

void VantaTestes::webserver_Test_Connection(const std::string& host, int64_t devid, CodeDone done) {
  webserver_Probe(host, devid, [done = std::move(done)](int code, raceacct::TProbeNote n) {
    done(race::CodeOf(code, n));
  });
}

void VantaTestes::webserver_Probe(const std::string& host, int64_t devid, NoteDone done) {
  const int64_t clienteid = Cliente.Id;
  const std::string server_type = Cliente.Server_type;
  const std::string url = "https://" + host + "/zeb/system/ServerInfo.QORT";
  std::string bad;
  if (!probe::UrlBuiltFrom(url, host, &bad)) {
    vlog::Logf("\nErro: {}", vlog::Outside(bad));
    return done(1, race::BadUrl(bad));
  }
  auto req = race::ProbeRequest(url, clienteid, env_.settings->max_reply_bytes);
  env_.engine->Fetch(std::move(req), [host, devid, clienteid, server_type,
                                      done = std::move(done)](probe::Result r) {
    if (r.bad_url) {
      vlog::Logf("\nErro: {}", vlog::Outside(r.error));
      return done(1, raceacct::FailedRequest(r));
    }
    if (!r.ok) {
      vlog::Logf("\nERRO: {}", vlog::Outside(r.error));
      return done(1, raceacct::FailedRequest(r));
    }
    if (r.body.empty()) return done(1, race::RefusedAnswer(r.status, 0, true));
    VantaServerInfoType info;
    qjson::Read(r.body, info);
    const int64_t server_id = info.Server_id != 0 ? info.Server_id : HeaderInt(r, "_server_id");
    if (server_id > 0 && devid > 0 && server_id != devid) {
      vlog::Logf("WEBSERVER: Error: hdevid: {} devid: {}", server_id, devid);
      return done(1, race::OtherDevice(server_id, devid));
    }
    const int64_t server_cliente =
        info.Server_clienteid != 0 ? info.Server_clienteid : HeaderInt(r, "clienteid");
    if ((server_cliente > 0 && server_cliente == clienteid) ||
        (info.ClienteId > 0 && info.ClienteId == clienteid)) {
      vlog::Logf("Webserver OK: {}", vlog::Outside(host));
      return done(0, {raceacct::Result::kOk, ""});
    }
    // Cloud hosts serve many clients and need not name this one.
    if (server_type == "nuvem1") {
      vlog::Logf("Webserver NUVEM1 OK: {}", vlog::Outside(host));
      return done(0, {raceacct::Result::kOk, ""});
    }
    if (server_type == "nuvem2") {
      vlog::Logf("Webserver NUVEM2 OK: {}", vlog::Outside(host));
      return done(0, {raceacct::Result::kOk, ""});
    }
    vlog::Logf("Webserver: Error: server_clienteid: {} clienteid: {}", server_cliente, clienteid);
    done(1, race::RefusedAnswer(r.status, server_cliente > 0 ? server_cliente : info.ClienteId,
                                false));
  });
}

void VantaTestes::webserver_Detect_Connection(TextDone done) {
  if (Cliente.Server_type == "local")
    return webserver_Detect_Connection_Server_Local(std::move(done));
  if (Cliente.Server_type == "nuvem1" || Cliente.Server_type == "nuvem2")
    return webserver_Detect_Connection_Server_Nuvem1(std::move(done));
  done("");
}

void VantaTestes::webserver_Detect_Connection_Server_Local(TextDone done) {
  using raceacct::Kind;
  auto self = shared_from_this();
  auto log = NewRaceLog(raceacct::Server::kWeb);
  const int64_t gid = Cliente.Webserver_GID;
  if (gid == env_.my_devid) {
    const int row = log->Add(Kind::kOwn, "127.0.0.1");
    log->Start(row);
    webserver_Probe("127.0.0.1", gid,
                    [self, log, row, done = std::move(done)](int code, raceacct::TProbeNote n) {
                      race::CountProbe("web", "own", race::CodeOf(code, n));
                      log->Finish(row, std::move(n));
                      // Taken by rule, whatever the probe gave.
                      log->Decide(row, raceacct::Why::kDecisionOrder);
                      self->CfgInUse.Webserver_contest = code;
                      self->CfgInUse.Webserver_via_proxy = false;
                      self->CfgInUse.Webserver_via_vpn = false;
                      done("127.0.0.1");
                    });
    return;
  }

  // Each slot with the row of the candidate that filled it.
  struct Run {
    std::string ipdetectadorede, ipconfigurado, vpnip, ipproxy;
    int row_detectado = -1, row_configurado = -1, row_vpn = -1, row_proxy = -1;
    int first_row = -1;  // the candidate whose pass woke the race
    std::shared_ptr<raceacct::TRaceLog> log;
    std::unique_ptr<race::TWake> wake;
  };
  auto run = std::make_shared<Run>();
  run->log = log;
  run->wake = std::make_unique<race::TWake>(5, [self, run, done = std::move(done)] {
    std::string addr;
    bool proxy = false, vpn = false;
    int row = -1, first = -1;
    {
      std::lock_guard<std::mutex> g(run->wake->mu);
      using race::WebSlot;
      const auto pick =
          race::WebDecision({!run->ipdetectadorede.empty(), !run->ipconfigurado.empty(),
                             !run->ipproxy.empty(), !run->vpnip.empty()});
      if (pick == WebSlot::kDetected)
        addr = run->ipdetectadorede, row = run->row_detectado;
      else if (pick == WebSlot::kConfigured)
        addr = run->ipconfigurado, row = run->row_configurado;
      else if (pick == WebSlot::kRelay)
        addr = run->ipproxy, proxy = true, row = run->row_proxy;
      else if (pick == WebSlot::kVpn)
        addr = run->vpnip, vpn = true, row = run->row_vpn;
      first = run->first_row;
    }
    run->log->Decide(row, row == first ? raceacct::Why::kFirstPass : raceacct::Why::kDecisionOrder);
    if (!addr.empty()) {
      self->CfgInUse.Webserver_contest = 0;
      self->CfgInUse.Webserver_via_proxy = proxy;
      self->CfgInUse.Webserver_via_vpn = vpn;
      self->CfgInUse.WebserverUrl = addr;
      self->CfgInUse.Webserver_Ip = addr;
    }
    done(addr);
  });
  const auto fill = [run](std::string Run::*slot, int Run::*slot_row, std::string addr, int row) {
    {
      std::lock_guard<std::mutex> g(run->wake->mu);
      (*run).*slot = std::move(addr);
      (*run).*slot_row = row;
      if (run->first_row < 0) run->first_row = row;
    }
    run->wake->Signal();
  };

  // Detected address.
  const std::string detected = gid > 0 ? env_.devip(gid) : std::string();
  const int row_detected = log->Add(Kind::kDetected, detected);
  if (gid <= 0 || !u_strings::UsableAddress(detected)) {
    log->Skip(row_detected, gid <= 0           ? "device id 0 or less"
                            : detected.empty() ? "not seen by discovery"
                                               : "address shorter than 7 characters");
    run->wake->End();
  } else {
    log->Start(row_detected);
    webserver_Probe(detected, gid,
                    [run, fill, detected, row_detected](int code, raceacct::TProbeNote n) {
                      race::CountProbe("web", "detected", race::CodeOf(code, n));
                      run->log->Finish(row_detected, std::move(n));
                      if (code == 0 || detected == "127.0.0.1")
                        fill(&Run::ipdetectadorede, &Run::row_detectado, detected, row_detected);
                      run->wake->End();
                    });
  }
  // Configured address, unchanged.
  const int row_configured = log->Add(Kind::kConfigured, Cliente.WebserverUrl);
  log->Start(row_configured);
  webserver_Probe(
      Cliente.WebserverUrl, gid,
      [run, fill, addr = Cliente.WebserverUrl, row_configured](int code, raceacct::TProbeNote n) {
        race::CountProbe("web", "configured", race::CodeOf(code, n));
        run->log->Finish(row_configured, std::move(n));
        if (code == 0) fill(&Run::ipconfigurado, &Run::row_configurado, addr, row_configured);
        run->wake->End();
      });
  // VPN addresses, one after another.
  std::vector<std::string> all_vpns;
  if (Cliente.Vpns)
    for (const auto& v : *Cliente.Vpns) all_vpns.push_back(v.Ipv4);
  const std::vector<int> vpn_rows = log->AddVpns(all_vpns);
  auto vpns = std::make_shared<std::vector<std::pair<std::string, int>>>();
  for (size_t i = 0; i < all_vpns.size(); ++i)
    if (u_strings::UsableAddress(all_vpns[i])) vpns->emplace_back(all_vpns[i], vpn_rows[i]);
  // The walk holds itself only through the pending probe's completion, so it ends with its
  // last probe.
  using Step = std::function<void(size_t)>;
  auto next_vpn = std::make_shared<Step>();
  *next_vpn = [self, run, fill, vpns, gid, weak = std::weak_ptr<Step>(next_vpn)](size_t i) {
    // Once the race is decided the rest of the list is not worth a probe.
    if (i >= vpns->size() || run->wake->Woke()) return run->wake->End();
    auto next = weak.lock();
    const auto& [addr, row] = (*vpns)[i];
    run->log->Start(row);
    self->webserver_Probe(addr, gid, [run, fill, vpns, next, i](int code, raceacct::TProbeNote n) {
      race::CountProbe("web", "vpn", race::CodeOf(code, n));
      const auto& [addr, row] = (*vpns)[i];
      run->log->Finish(row, std::move(n));
      if (code != 0) return (*next)(i + 1);
      fill(&Run::vpnip, &Run::row_vpn, addr, row);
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
    const int row = log->Add(Kind::kRelay, relays[k]);
    log->Start(row);
    webserver_Probe(relays[k], gid,
                    [run, fill, host = relays[k], row](int code, raceacct::TProbeNote n) {
                      race::CountProbe("web", "relay", race::CodeOf(code, n));
                      run->log->Finish(row, std::move(n));
                      if (code == 0) fill(&Run::ipproxy, &Run::row_proxy, host, row);
                      run->wake->End();
                    });
  }
}

void VantaTestes::webserver_Detect_Connection_Server_Nuvem1(TextDone done) {
  TCloudWebHost* kept = env_.cloud_host;
  if (std::string host; !kept->Claim(host)) return done(host);
  const auto& hosts = env_.settings->webserver_cloud_hosts;
  if (hosts.empty()) {  // nothing to race: as a race in which no host passed
    kept->Settle("");
    return done("");
  }
  auto self = shared_from_this();
  struct Run {
    std::string ipdetectado;
    int row = -1;
    std::shared_ptr<raceacct::TRaceLog> log;
    std::unique_ptr<race::TWake> wake;
  };
  auto run = std::make_shared<Run>();
  run->log = NewRaceLog(raceacct::Server::kCloud);
  run->wake = std::make_unique<race::TWake>(
      static_cast<int>(hosts.size()), [self, run, kept, done = std::move(done)] {
        std::string host;
        int row = -1;
        {
          std::lock_guard<std::mutex> g(run->wake->mu);
          host = run->ipdetectado;
          row = run->row;
        }
        run->log->Decide(row, raceacct::Why::kFirstPass);
        if (!host.empty()) {
          self->CfgInUse.Webserver_contest = 0;
          vlog::Logf("clienteid: {} vantaserver: {}", self->Cliente.Id, vlog::Outside(host));
        }
        kept->Settle(host);
        done(host);
      });
  for (const auto& host : hosts) {
    const int row = run->log->Add(raceacct::Kind::kCloud, host);
    run->log->Start(row);
    webserver_Probe(host, Cliente.Webserver_GID,
                    [run, host, row](int code, raceacct::TProbeNote n) {
                      race::CountProbe("web", "cloud", race::CodeOf(code, n));
                      run->log->Finish(row, std::move(n));
                      if (code == 0) {
                        bool first = false;
                        {
                          std::lock_guard<std::mutex> g(run->wake->mu);
                          if (run->ipdetectado.empty())
                            run->ipdetectado = host, run->row = row, first = true;
                        }
                        if (first) run->wake->Signal();
                      }
                      run->wake->End();
                    });
  }
}
