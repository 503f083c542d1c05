// The web-server probe and the web-server races as tables for the race runner: the local race
// over five candidates (the first pass wakes it, decided in the order detected, configured,
// relay, VPN), the agent's own web server taken by rule, and the cloud race over the cloud
// web-server hosts, whose winner is kept for the table's later cloud clients.
#include <algorithm>
#include <charconv>
#include <functional>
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

bool VantaTestes::Late(const std::function<void(VantaClientCfgInUseType&)>& change) {
  if (env_.late && !env_.late(change)) return false;
  change(CfgInUse);
  return true;
}

void ShareWebServersMachine(const VantaClientConnectionInfoType& c, VantaClientCfgInUseType& u) {
  const int64_t web = c.Webserver_GID;
  if (web <= 0) return;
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
}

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

race::TSources VantaTestes::LocalSources(int64_t gid, const std::string& configured,
                                         const std::vector<std::string>& relays) const {
  race::TSources s;
  s.gid = gid;
  if (gid > 0) s.detected = env_.devip(gid);
  s.configured = configured;
  if (Cliente.Vpns)
    for (const auto& v : *Cliente.Vpns) s.vpns.push_back({v.Ipv4, v.Devid});
  s.relays = relays;
  return s;
}

namespace {

using race::From;
using race::Slot;
using race::Walk;
using raceacct::Kind;

// The local race: every candidate at once, the VPN list one address after another; decided at
// the first pass in race::kWebDecisionOrder, no second probe.
// clang-format off
constexpr race::TCandidateRow kLocalRows[] = {
  // kind             from               slot               delay relay walk           loop
  {Kind::kDetected,   From::kDetected,   Slot::kDetected,   0,    0,    Walk::kOne,    true},
  {Kind::kConfigured, From::kConfigured, Slot::kConfigured, 0,    0,    Walk::kOne,    false},
  {Kind::kVpn,        From::kVpns,       Slot::kVpn,        0,    0,    Walk::kInTurn, false},
  {Kind::kRelay,      From::kRelay,      Slot::kRelay,      0,    0,    Walk::kOne,    false},
  {Kind::kRelay,      From::kRelay,      Slot::kRelay,      0,    1,    Walk::kOne,    false},
};
// clang-format on
constexpr race::TRaceTable kLocalRace{.server = raceacct::Server::kWeb,
                                      .metric_server = "web",
                                      .rows = kLocalRows,
                                      .order = race::kWebDecisionOrder,
                                      .late_direct = true};

// The web server on the agent's own machine: 127.0.0.1, taken whatever its probe gives.
constexpr race::TCandidateRow kOwnRows[] = {
    {.kind = Kind::kOwn, .from = From::kOwn, .slot = Slot::kOwn}};
constexpr Slot kOwnOrder[] = {Slot::kOwn};
constexpr race::TRaceTable kOwnRace{.server = raceacct::Server::kWeb,
                                    .metric_server = "web",
                                    .rows = kOwnRows,
                                    .order = kOwnOrder,
                                    .by_rule = true};

// The cloud hosts, all at once; the first pass wins.
constexpr race::TCandidateRow kCloudRows[] = {{.kind = Kind::kCloud,
                                               .from = From::kCloudHosts,
                                               .slot = Slot::kCloud,
                                               .walk = Walk::kEachAtOnce}};
constexpr Slot kCloudOrder[] = {Slot::kCloud};
constexpr race::TRaceTable kCloudRace{.server = raceacct::Server::kCloud,
                                      .metric_server = "web",
                                      .rows = kCloudRows,
                                      .order = kCloudOrder};

using race::Prober;

// The local races write the configuration in use at the decision only.
class TLocalSide final : public race::TSideOf<VantaTestes> {
 public:
  using TSideOf::TSideOf;
  void Decided(const race::TWinner* w) override {
    if (w == nullptr) return;
    auto& u = t_->CfgInUse;
    u.Webserver_via_proxy = w->slot == Slot::kRelay;
    u.Webserver_via_vpn = w->slot == Slot::kVpn;
    if (w->slot == Slot::kOwn) {  // by rule: the probe's code, the address left as it is
      u.Webserver_contest = w->code;
      return;
    }
    u.Webserver_contest = 0;
    u.WebserverUrl = w->address;
    u.Webserver_Ip = w->address;
  }
  // A direct address passed after a relay or a VPN address won: the web server and the servers
  // that share its machine (which took its way) are reached directly from now on. The video
  // server has its own race, and the databases were resolved on their own.
  bool Upgraded(const race::TWinner& w) override {
    const VantaClientConnectionInfoType c = t_->Cliente;
    const std::string address = w.address;
    const bool done = t_->Late([&](VantaClientCfgInUseType& u) {
      u.Webserver_contest = 0;
      u.Webserver_via_proxy = false;
      u.Webserver_via_vpn = false;
      u.WebserverUrl = address;
      u.Webserver_Ip = address;
      ShareWebServersMachine(c, u);
    });
    if (done)
      vlog::Logf("clienteid: {} webserver upgraded to direct {}", c.Id, vlog::Outside(address));
    return done;
  }
};

// The cloud race settles the kept host, whatever the outcome.
class TCloudSide final : public race::TSideOf<VantaTestes> {
 public:
  TCloudSide(std::shared_ptr<VantaTestes> t, Prober probe, TCloudWebHost* kept)
      : TSideOf(std::move(t), std::move(probe)), kept_(kept) {}
  void Decided(const race::TWinner* w) override {
    if (w != nullptr) {
      t_->CfgInUse.Webserver_contest = 0;
      vlog::Logf("clienteid: {} vantaserver: {}", t_->Cliente.Id, vlog::Outside(w->address));
    }
    kept_->Settle(w != nullptr ? w->address : std::string());
  }

 private:
  TCloudWebHost* kept_;
};

}  // namespace

void VantaTestes::webserver_Detect_Connection_Server_Local(TextDone done) {
  auto self = shared_from_this();
  const int64_t gid = Cliente.Webserver_GID;
  auto probe = [self, gid](const std::string& address, race::ProbeDone d) {
    self->webserver_Probe(address, gid, std::move(d));
  };
  auto side = std::make_shared<TLocalSide>(self, std::move(probe));
  if (gid == env_.my_devid) return race::Run(kOwnRace, {}, side, RunEnv(), std::move(done));
  race::Run(kLocalRace,
            LocalSources(gid, Cliente.WebserverUrl, env_.settings->webserver_proxy_hosts), side,
            RunEnv(), std::move(done));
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
  auto probe = [self, gid = Cliente.Webserver_GID](const std::string& address, race::ProbeDone d) {
    self->webserver_Probe(address, gid, std::move(d));
  };
  race::TSources sources;
  sources.cloud_hosts = hosts;
  race::Run(kCloudRace, std::move(sources),
            std::make_shared<TCloudSide>(self, std::move(probe), kept), RunEnv(), std::move(done));
}
