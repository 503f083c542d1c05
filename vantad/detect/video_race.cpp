// The video-server probe and the video-server races as tables for the race runner: the local
// race over seven candidates with staggered starts (the VPN after 100 ms, the relays after
// 250, 50, 50 and 1000 ms, each only while nothing has passed), decided with a second probe of
// each filled slot in the order detected, configured, VPN, relay; the agent's own video server
// taken by rule; and the variant of the suite's cloud machines, which reach clients' video
// servers over their VPN addresses only.
#include <functional>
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

namespace {

using race::From;
using race::Slot;
using race::Walk;
using raceacct::Kind;

// The local race: the detected and configured addresses at once, the VPN list after 100 ms one
// address after another, the relays after their own delays, each delayed start only while
// nothing has passed. The decision probes each filled slot again, in the order detected,
// configured, VPN, relay, until one passes.
// clang-format off
constexpr race::TCandidateRow kLocalRows[] = {
  // kind             from               slot               delay relay walk           loop   second
  {Kind::kDetected,   From::kDetected,   Slot::kDetected,   0,    0,    Walk::kOne,    true,  true},
  {Kind::kConfigured, From::kConfigured, Slot::kConfigured, 0,    0,    Walk::kOne,    false, true},
  {Kind::kVpn,        From::kVpns,       Slot::kVpn,        100,  0,    Walk::kInTurn, false, true},
  {Kind::kRelay,      From::kRelay,      Slot::kRelay,      250,  0,    Walk::kOne,    false, true},
  {Kind::kRelay,      From::kRelay,      Slot::kRelay,      50,   1,    Walk::kOne,    false, true},
  {Kind::kRelay,      From::kRelay,      Slot::kRelay,      50,   2,    Walk::kOne,    false, true},
  {Kind::kRelay,      From::kRelay,      Slot::kRelay,      1000, 3,    Walk::kOne,    false, true},
};
// clang-format on
constexpr Slot kLocalOrder[] = {Slot::kDetected, Slot::kConfigured, Slot::kVpn, Slot::kRelay};
constexpr race::TRaceTable kLocalRace{.server = raceacct::Server::kVideo,
                                      .metric_server = "video",
                                      .rows = kLocalRows,
                                      .order = kLocalOrder,
                                      .late_direct = true};

// The video server on the agent's own machine: 127.0.0.1, taken whatever its probe gives.
constexpr race::TCandidateRow kOwnRows[] = {
    {.kind = Kind::kOwn, .from = From::kOwn, .slot = Slot::kOwn, .counted = false}};
constexpr Slot kOwnOrder[] = {Slot::kOwn};
constexpr race::TRaceTable kOwnRace{.server = raceacct::Server::kVideo,
                                    .metric_server = "video",
                                    .rows = kOwnRows,
                                    .order = kOwnOrder,
                                    .by_rule = true};

// A cloud machine: every VPN entry of the video server's device at once; the first pass wins.
constexpr race::TCandidateRow kCloudMachineRows[] = {{.kind = Kind::kVpn,
                                                      .from = From::kVpnsOfDevice,
                                                      .slot = Slot::kVpn,
                                                      .walk = Walk::kEachAtOnce,
                                                      .counted = false}};
constexpr Slot kCloudMachineOrder[] = {Slot::kVpn};
constexpr race::TRaceTable kCloudMachineRace{.server = raceacct::Server::kVideo,
                                             .metric_server = "video",
                                             .rows = kCloudMachineRows,
                                             .order = kCloudMachineOrder};

using race::Prober;

// The local race writes each probe's code into the configuration in use until the decision
// begins (a pass its address and way too), then each second probe's code, then the winner.
class TLocalSide final : public race::TSideOf<VantaTestes> {
 public:
  using TSideOf::TSideOf;
  void Probed(const race::TCandidateRow& row, const std::string& address, int code, bool pass,
              bool decided) override {
    if (decided) return;
    t_->CfgInUse.Pelto_contest = code;
    if (pass) Write(row.slot, address);
  }
  void ProbedAgain(int code) override { t_->CfgInUse.Pelto_contest = code; }
  void Decided(const race::TWinner* w) override {
    if (w != nullptr) Write(w->slot, w->address);
  }
  // A direct address passed after a relay or a VPN address won: reached directly from now on.
  bool Upgraded(const race::TWinner& w) override {
    const std::string address = w.address;
    const bool done = t_->Late([&](VantaClientCfgInUseType& u) {
      u.Pelto_contest = 0;
      u.Pelto_via_proxy = false;
      u.Pelto_via_vpn = false;
      u.Pelto_ip = address;
    });
    if (done)
      vlog::Logf("clienteid: {} pelto upgraded to direct {}", t_->Cliente.Id,
                 vlog::Outside(address));
    return done;
  }

 private:
  void Write(Slot slot, const std::string& address) {
    auto& u = t_->CfgInUse;
    u.Pelto_via_vpn = slot == Slot::kVpn;
    u.Pelto_via_proxy = slot == Slot::kRelay;
    u.Pelto_ip = address;
  }
};

// A cloud machine's race writes the configuration in use at the decision only.
class TCloudMachineSide final : public race::TSideOf<VantaTestes> {
 public:
  using TSideOf::TSideOf;
  void Decided(const race::TWinner* w) override {
    if (w == nullptr) return;
    auto& u = t_->CfgInUse;
    u.Pelto_via_vpn = true;
    u.Pelto_via_proxy = false;
    u.Pelto_ip = w->address;
    u.Pelto_contest = 0;
  }
};

}  // namespace

void VantaTestes::pelto_Detect_Connection_Server_Local(TextDone done) {
  auto self = shared_from_this();
  const int64_t gid = Cliente.Pelto_GID;
  Prober probe = [self, gid](const std::string& address, race::ProbeDone d) {
    self->pelto_Probe(address, gid, std::move(d));
  };
  if (gid == env_.my_devid) {
    return race::Run(kOwnRace, {}, std::make_shared<TLocalSide>(self, std::move(probe)), RunEnv(),
                     std::move(done));
  }
  vlog::Logf("this_devid: {} server local: tctx.Cliente.Pelto_GID: {}", env_.my_devid, gid);
  if (IsQORCloudMachine()) {
    vlog::Logf("CLOUD SERVER QOR. Conectando ao cliente via VPN");
    return pelto_Detect_Connection_Server_Local_QOR_CloudMachine(std::move(done));
  }
  race::Run(kLocalRace, LocalSources(gid, Cliente.Pelto_ip, env_.settings->pelto_proxy_hosts),
            std::make_shared<TLocalSide>(self, std::move(probe)), RunEnv(), std::move(done));
}

void VantaTestes::pelto_Detect_Connection_Server_Local_QOR_CloudMachine(TextDone done) {
  auto self = shared_from_this();
  const int64_t gid = Cliente.Pelto_GID;
  race::TSources sources;
  sources.gid = gid;
  if (Cliente.Vpns) {
    for (const auto& v : *Cliente.Vpns) {
      vlog::Logf("clienteid: {} devid: {} vpn: {} vpn.Devid: {}", Cliente.Id, gid,
                 vlog::Outside(v.Ipv4), v.Devid);
      sources.vpns.push_back({v.Ipv4, v.Devid});
    }
  }
  Prober probe = [self, gid](const std::string& address, race::ProbeDone d) {
    self->pelto_Probe(address, gid, std::move(d));
  };
  race::Run(kCloudMachineRace, std::move(sources),
            std::make_shared<TCloudMachineSide>(self, std::move(probe)), RunEnv(), std::move(done));
}
