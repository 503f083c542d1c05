// The timing of the races on a manual clock and a scripted engine: which candidates start when
// (the video race's staggered starts, each only while nothing has passed; the VPN walk), when
// the races decide (the web race at the first pass or once all ended; the video race's second
// probes in order), that nothing after the decision changes the outcome, the accounts' start
// and duration values, the metrics of the settings' hosts, and the cloud race's kept host.
// Nothing here waits real time; the
// end-to-end races against real HTTPS servers are in reach_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "tests/support/scripted_engine.h"
#include "vantad/base/metrics.h"
#include "vantad/detect/detect_metrics.h"
#include "vantad/detect/race_account.h"
#include "vantad/detect/race_context.h"

namespace {

using raceacct::Kind;
using raceacct::Result;
using raceacct::Why;
using testsupport::ScriptedEngine;
using namespace std::chrono_literals;

constexpr int64_t kClient = 77;
constexpr int64_t kWebGid = 501;
constexpr int64_t kPeltoGid = 601;

// The candidates' addresses (never connected to: the scripted engine answers for them).
const std::string kDetected = "127.0.0.11:8443";
const std::string kConfigured = "127.0.0.12:8443";
const std::string kVpn1 = "127.0.0.13:8443";
const std::string kVpn2 = "127.0.0.14:8443";
const std::string kRelay[] = {"127.0.0.21:8443", "127.0.0.22:8443", "127.0.0.23:8443",
                              "127.0.0.24:8443"};

// A request's URL names its address between "//" and "/".
std::string Part(const std::string& address) {
  return "//" + address + "/";
}

probe::Result Pass() {
  VantaServerInfoType info;
  info.Server_clienteid = kClient;
  return ScriptedEngine::Reply(200, qjson::Marshal(info));
}

struct Outcome {
  int calls = 0;
  std::string address;
};

struct Rig {
  testsupport::ManualClock clock;
  TDetectSettings settings;
  std::map<int64_t, std::string> devices;
  TCloudWebHost cloud_host;
  raceacct::TAccounts accounts;
  int64_t my_devid = 1294;
  ScriptedEngine engine{clock};  // last: gone first, with the races it still holds

  Rig() {
    settings.pelto_proxy_hosts = {kRelay[0], kRelay[1], kRelay[2], kRelay[3]};
    settings.webserver_proxy_hosts = {kRelay[0], kRelay[1]};
    devices[kPeltoGid] = kDetected;
    devices[kWebGid] = kDetected;
  }

  std::shared_ptr<VantaTestes> Context(const std::string& type = "local") {
    VantaTestes::Env env;
    env.my_devid = my_devid;
    env.settings = &settings;
    env.accounts = &accounts;
    env.engine = &engine;
    env.clock = &clock;
    env.cloud_host = &cloud_host;
    env.devip = [this](int64_t id) {
      auto it = devices.find(id);
      return it == devices.end() ? std::string() : it->second;
    };
    auto t = VantaTestes::Make(env);
    t->Cliente.Id = kClient;
    t->Cliente.Server_type = type;
    t->Cliente.Webserver_GID = kWebGid;
    t->Cliente.Pelto_GID = kPeltoGid;
    t->Cliente.Pelto_ip = kConfigured;
    t->Cliente.WebserverUrl = kConfigured;
    t->CfgInUse.Webserver_contest = 3;
    t->CfgInUse.Pelto_contest = 3;
    return t;
  }

  // Moves the clock to `ms` since the rig was made, running the delayed starts on the way.
  void At(int64_t ms) { engine.Advance(std::chrono::milliseconds(ms - clock.ElapsedMs())); }

  // When `address` was first asked, in ms; -1 when never.
  int64_t FirstStart(const std::string& address) const {
    for (const auto& s : engine.StartedRequests())
      if (s.url.find(Part(address)) != std::string::npos) return s.at_ms;
    return -1;
  }

  // Every request still waiting passes, and every delayed start runs, until none is left.
  void PassEverything() {
    for (int round = 0; round < 3; ++round) {
      while (engine.Answer("", Pass())) {
      }
      engine.Advance(2s);
    }
  }

  raceacct::TRace Race(raceacct::Server server) const {
    auto a = accounts.Get(kClient);
    if (!a || !a->races[static_cast<int>(server)]) {
      ADD_FAILURE() << "no account of the race";
      return {};
    }
    return *a->races[static_cast<int>(server)];
  }
};

std::shared_ptr<Outcome> StartVideo(const std::shared_ptr<VantaTestes>& t) {
  auto out = std::make_shared<Outcome>();
  t->pelto_Detect_Connection([out](std::string a) {
    ++out->calls;
    out->address = std::move(a);
  });
  return out;
}

std::shared_ptr<Outcome> StartWeb(const std::shared_ptr<VantaTestes>& t) {
  auto out = std::make_shared<Outcome>();
  t->webserver_Detect_Connection([out](std::string a) {
    ++out->calls;
    out->address = std::move(a);
  });
  return out;
}

// One answer of the script: at `at_ms`, the oldest waiting request of `address` passes or not.
struct Step {
  int64_t at_ms;
  std::string address;
  bool pass;
};

void Play(Rig& rig, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    rig.At(s.at_ms);
    EXPECT_TRUE(rig.engine.Answer(Part(s.address), s.pass ? Pass() : ScriptedEngine::Refused()))
        << "nothing of " << s.address << " waits at " << s.at_ms << " ms";
  }
}

const raceacct::TCandidate* Find(const raceacct::TRace& r, Kind kind, const std::string& addr,
                                 size_t nth = 0) {
  for (const auto& c : r.candidates)
    if (c.kind == kind && c.address == addr && nth-- == 0) return &c;
  return nullptr;
}

TEST(RaceTiming, VideoStaggerStartsEachCandidateOnlyWhileNothingHasPassed) {
  constexpr int64_t kNever = -1;
  const struct {
    const char* name;
    std::vector<Step> steps;
    // First start of: detected, configured, VPN 1, VPN 2, relays 1-4 (delays 250, 50, 50, 1000).
    std::array<int64_t, 8> want;
  } cases[] = {
      {"nothing answers", {}, {0, 0, 100, kNever, 250, 50, 50, 1000}},
      {"the detected address passes at 30 ms",
       {{30, kDetected, true}},
       {0, 0, kNever, kNever, kNever, kNever, kNever, kNever}},
      {"the configured address passes at 60 ms",
       {{60, kConfigured, true}},
       {0, 0, kNever, kNever, kNever, 50, 50, kNever}},
      {"a relay of 50 ms passes at 120 ms",
       {{120, kRelay[1], true}},
       {0, 0, 100, kNever, kNever, 50, 50, kNever}},
      {"the first VPN address fails at 130 ms: the next one at once",
       {{130, kVpn1, false}},
       {0, 0, 100, 130, 250, 50, 50, 1000}},
      {"the first VPN address fails after a pass: the walk stops",
       {{200, kRelay[2], true}, {210, kVpn1, false}},
       {0, 0, 100, kNever, kNever, 50, 50, kNever}},
      {"failures pass nothing: the later relays still start",
       {{20, kDetected, false}, {30, kConfigured, false}, {70, kRelay[1], false}},
       {0, 0, 100, kNever, 250, 50, 50, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto t = rig.Context();
    t->Cliente.Vpns =
        std::vector<VantaClientVpnType>{{"", kVpn1, 0, 0, 0, 0, 0}, {"", kVpn2, 0, 0, 0, 0, 0}};
    auto out = StartVideo(t);
    Play(rig, c.steps);
    rig.At(3000);
    const std::string who[] = {kDetected, kConfigured, kVpn1,     kVpn2,
                               kRelay[0], kRelay[1],   kRelay[2], kRelay[3]};
    for (size_t i = 0; i < std::size(who); ++i)
      EXPECT_EQ(rig.FirstStart(who[i]), c.want[i]) << who[i];
  }
}

// The decision reads the slots in the order detected, configured, VPN, relay as it reaches
// them, probing each filled one again: a failing second probe gives way to the next slot (and
// its code stays in the configuration in use); the slots it has passed are not read again.
TEST(RaceTiming, VideoDecisionProbesTheFilledSlotsAgainInOrder) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> asked_after;  // every request from the first step on, in order
    std::string want;
    Why why;
    int contest;
    bool via_vpn, via_proxy;
  } cases[] = {
      {"the detected address passes twice",
       {{10, kDetected, true}, {20, kDetected, true}},
       {kDetected},
       kDetected,
       Why::kFirstPass,
       0,
       false,
       false},
      {"the detected address fails its second probe, nothing else filled",
       {{10, kDetected, true}, {20, kDetected, false}},
       {kDetected},
       "",
       Why::kNone,
       1,
       false,
       false},
      {"the configured address passes meanwhile and again",
       {{10, kDetected, true},
        {15, kConfigured, true},
        {20, kDetected, false},
        {30, kConfigured, true}},
       {kDetected, kConfigured},
       kConfigured,
       Why::kSecondProbe,
       0,
       false,
       false},
      {"every slot filled: detected, configured, VPN, relay",
       {{1010, kDetected, true},
        {1011, kConfigured, true},
        {1012, kVpn1, true},
        {1013, kRelay[1], true},
        {1020, kDetected, false},
        {1030, kConfigured, false},
        {1040, kVpn1, false},
        {1050, kRelay[1], true}},
       {kDetected, kConfigured, kVpn1, kRelay[1]},
       kRelay[1],
       Why::kSecondProbe,
       0,
       false,
       true},
      {"a VPN pass after the decision passed its slot is not read",
       {{1010, kRelay[2], true}, {1015, kVpn1, true}, {1020, kRelay[2], false}},
       {kRelay[2]},
       "",
       Why::kNone,
       1,
       false,
       true},  // the relay's first pass wrote its way before the decision began
      {"the VPN slot's second probe passes",
       {{1010, kVpn1, true}, {1020, kVpn1, true}},
       {kVpn1},
       kVpn1,
       Why::kFirstPass,
       0,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto t = rig.Context();
    t->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", kVpn1, 0, 0, 0, 0, 0}};
    t->CfgInUse.Pelto_ip = "before";
    auto out = StartVideo(t);
    if (!c.steps.empty()) rig.At(c.steps.front().at_ms);
    const size_t before = rig.engine.StartedRequests().size();
    Play(rig, c.steps);
    ASSERT_EQ(out->calls, 1);
    EXPECT_EQ(out->address, c.want);
    std::vector<std::string> asked;
    for (size_t i = before; i < rig.engine.StartedRequests().size(); ++i)
      for (const auto& a :
           {kDetected, kConfigured, kVpn1, kRelay[0], kRelay[1], kRelay[2], kRelay[3]})
        if (rig.engine.StartedRequests()[i].url.find(Part(a)) != std::string::npos)
          asked.push_back(a);
    EXPECT_EQ(asked, c.asked_after);
    const auto u = t->CfgInUse;
    EXPECT_EQ(u.Pelto_contest, c.contest);
    EXPECT_EQ(u.Pelto_via_vpn, c.via_vpn);
    EXPECT_EQ(u.Pelto_via_proxy, c.via_proxy);
    if (!c.want.empty()) {
      EXPECT_EQ(u.Pelto_ip, c.want);
    }

    // Whatever passes after the decision changes nothing.
    rig.PassEverything();
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(t->CfgInUse.Pelto_ip, u.Pelto_ip);
    EXPECT_EQ(t->CfgInUse.Pelto_contest, u.Pelto_contest);
    EXPECT_EQ(t->CfgInUse.Pelto_via_vpn, u.Pelto_via_vpn);
    EXPECT_EQ(t->CfgInUse.Pelto_via_proxy, u.Pelto_via_proxy);
    const raceacct::TRace r = rig.Race(raceacct::Server::kVideo);
    EXPECT_EQ(r.why, c.why);
    if (c.want.empty()) {
      EXPECT_EQ(r.winner, -1);
    } else {
      ASSERT_GE(r.winner, 0);
      EXPECT_EQ(r.candidates[static_cast<size_t>(r.winner)].address, c.want);
    }
  }
}

TEST(RaceTiming, WebRaceDecidesAtTheFirstPassOrOnceAllEnded) {
  // Every candidate starts at once; the configured address passing at 40 ms decides then,
  // whatever the others do later, and the VPN walk goes no further.
  {
    Rig rig;
    auto t = rig.Context();
    t->Cliente.Vpns =
        std::vector<VantaClientVpnType>{{"", kVpn1, 0, 0, 0, 0, 0}, {"", kVpn2, 0, 0, 0, 0, 0}};
    auto out = StartWeb(t);
    for (const auto& a : {kDetected, kConfigured, kVpn1, kRelay[0], kRelay[1]})
      EXPECT_EQ(rig.FirstStart(a), 0) << a;
    EXPECT_EQ(rig.engine.Pending(), 5u);
    Play(rig, {{40, kConfigured, true}});
    ASSERT_EQ(out->calls, 1);
    EXPECT_EQ(out->address, kConfigured);
    EXPECT_EQ(t->CfgInUse.Webserver_contest, 0);
    EXPECT_EQ(t->CfgInUse.WebserverUrl, kConfigured);
    EXPECT_EQ(rig.engine.Pending(), 4u);  // the slower ones were not waited for
    Play(rig, {{50, kVpn1, false}, {60, kRelay[0], true}, {70, kDetected, true}});
    EXPECT_EQ(rig.FirstStart(kVpn2), -1);
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(t->CfgInUse.WebserverUrl, kConfigured);
    EXPECT_FALSE(t->CfgInUse.Webserver_via_proxy);
  }
  // Nothing passes: decided when the last candidate ends, the VPN walk having gone through its
  // list one address after another.
  {
    Rig rig;
    auto t = rig.Context();
    t->Cliente.Vpns =
        std::vector<VantaClientVpnType>{{"", kVpn1, 0, 0, 0, 0, 0}, {"", kVpn2, 0, 0, 0, 0, 0}};
    t->CfgInUse.WebserverUrl = "before";
    auto out = StartWeb(t);
    Play(rig, {{10, kDetected, false},
               {20, kVpn1, false},
               {30, kConfigured, false},
               {40, kRelay[0], false},
               {50, kRelay[1], false}});
    EXPECT_EQ(rig.FirstStart(kVpn2), 20);
    EXPECT_EQ(out->calls, 0);
    Play(rig, {{300, kVpn2, false}});
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->address, "");
    EXPECT_EQ(t->CfgInUse.WebserverUrl, "before");
    EXPECT_EQ(t->CfgInUse.Webserver_contest, 3);
    EXPECT_EQ(rig.engine.Pending(), 0u);
    const raceacct::TRace r = rig.Race(raceacct::Server::kWeb);
    EXPECT_EQ(r.winner, -1);
    EXPECT_EQ(r.decided_ms - r.started_ms, 300);
  }
}

// The accounts' times come from the race's clock: exact on a manual one.
TEST(RaceTiming, AccountTimesAreTheClocks) {
  Rig rig;
  rig.At(5);  // the race starts 5 ms after the rig
  auto t = rig.Context();
  t->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", kVpn1, 0, 0, 0, 0, 0}};
  const int64_t wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.Wall().time_since_epoch())
          .count();
  auto out = StartVideo(t);
  // The second relay (50 ms) passes at +80 and again at +95; the rest fail later.
  Play(rig, {{85, kRelay[1], true}, {100, kRelay[1], true}});
  EXPECT_EQ(out->address, kRelay[1]);
  Play(rig, {{105, kDetected, false}, {125, kRelay[2], false}, {205, kConfigured, false}});
  rig.At(2000);
  EXPECT_EQ(rig.engine.Pending(), 0u);
  t.reset();

  const raceacct::TRace r = rig.Race(raceacct::Server::kVideo);
  EXPECT_EQ(r.started_ms, wall_ms);
  EXPECT_EQ(r.decided_ms, wall_ms + 95);
  const struct {
    Kind kind;
    std::string address;
    size_t nth;
    Result result;
    int64_t start_ms, duration_ms;
  } rows[] = {
      {Kind::kDetected, kDetected, 0, Result::kRefused, 0, 100},
      {Kind::kConfigured, kConfigured, 0, Result::kRefused, 0, 200},
      {Kind::kVpn, kVpn1, 0, Result::kNotStarted, 0, 0},
      {Kind::kRelay, kRelay[0], 0, Result::kNotStarted, 0, 0},
      {Kind::kRelay, kRelay[1], 0, Result::kOk, 50, 30},
      {Kind::kRelay, kRelay[2], 0, Result::kRefused, 50, 70},
      {Kind::kRelay, kRelay[3], 0, Result::kNotStarted, 0, 0},
      {Kind::kRelay, kRelay[1], 1, Result::kOk, 80, 15},  // the second probe
  };
  for (const auto& row : rows) {
    const auto* c = Find(r, row.kind, row.address, row.nth);
    ASSERT_NE(c, nullptr) << row.address;
    EXPECT_EQ(c->result, row.result) << row.address;
    EXPECT_EQ(c->start_ms, row.start_ms) << row.address;
    EXPECT_EQ(c->duration_ms, row.duration_ms) << row.address;
  }
  EXPECT_EQ(r.why, Why::kFirstPass);
  EXPECT_EQ(Find(r, Kind::kRelay, kRelay[1], 1)->detail, "second probe");
}

// The cloud race's winner is kept for the table's later cloud clients; while a race for it is
// in progress, another cloud client gets the kept host as it is (empty) and starts nothing.
TEST(RaceTiming, CloudHostKeptAcrossRaces) {
  Rig rig;
  const std::string hosts[] = {"127.0.0.31:8443", "127.0.0.32:8443"};
  rig.settings.webserver_cloud_hosts = {hosts[0], hosts[1]};
  auto first = rig.Context("nuvem1");
  auto out1 = StartWeb(first);
  EXPECT_EQ(rig.engine.Pending(), 2u);

  auto second = rig.Context("nuvem2");
  auto out2 = StartWeb(second);
  EXPECT_EQ(out2->calls, 1);
  EXPECT_EQ(out2->address, "");
  EXPECT_EQ(second->CfgInUse.Webserver_contest, 3);
  EXPECT_EQ(rig.engine.StartedRequests().size(), 2u);

  Play(rig, {{10, hosts[0], false}});
  EXPECT_EQ(out1->calls, 0);
  Play(rig, {{20, hosts[1], true}});
  EXPECT_EQ(out1->calls, 1);
  EXPECT_EQ(out1->address, hosts[1]);
  EXPECT_EQ(first->CfgInUse.Webserver_contest, 0);

  auto third = rig.Context("nuvem1");
  auto out3 = StartWeb(third);
  EXPECT_EQ(out3->address, hosts[1]);
  EXPECT_EQ(rig.engine.StartedRequests().size(), 2u);
  EXPECT_EQ(third->CfgInUse.Webserver_contest, 3);

  // A race nobody won keeps nothing: the next cloud client races again.
  Rig again;
  again.settings.webserver_cloud_hosts = {hosts[0]};
  auto lost = StartWeb(again.Context("nuvem1"));
  Play(again, {{10, hosts[0], false}});
  EXPECT_EQ(lost->calls, 1);
  EXPECT_EQ(lost->address, "");
  auto retry = StartWeb(again.Context("nuvem1"));
  EXPECT_EQ(again.engine.Pending(), 1u);
  EXPECT_EQ(retry->calls, 0);
}

// The value of one series of the metrics page, or -1 when it is not there.
double Metric(const std::string& series) {
  const std::string page = vmetrics::Render({});
  const size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  const size_t v = at + series.size() + 2;
  return std::stod(page.substr(v, page.find('\n', v) - v));
}

// The relays and cloud hosts of the settings are counted by host, with their durations on the
// race's clock, second probes included and late losers too; the client's own addresses never
// become a label. (Hosts of this test's own, so other tests' counts do not mix in.)
TEST(RaceTiming, SettingsHostsCountedByHostWithTheirDurations) {
  Rig rig;
  const std::string relays[] = {"127.0.0.51:8443", "127.0.0.52:8443", "127.0.0.53:8443",
                                "127.0.0.54:8443"};
  const std::string clouds[] = {"127.0.0.55:8443", "127.0.0.56:8443"};
  rig.settings.pelto_proxy_hosts = {relays[0], relays[1], relays[2], relays[3]};
  rig.settings.webserver_proxy_hosts = {relays[0], relays[1]};
  rig.settings.webserver_cloud_hosts = {clouds[0], clouds[1]};
  dmetrics::Declare(rig.settings);
  const auto host = [](const std::string& name, const std::string& h, const std::string& more) {
    return name + "{host=\"" + h + "\"" + more + "}";
  };
  for (const auto& h : {relays[0], relays[3], clouds[1]}) {
    EXPECT_EQ(Metric(host("vantad_host_probes_total", h, ",result=\"pass\"")), 0) << h;
    EXPECT_EQ(Metric(host("vantad_host_probe_duration_seconds_count", h, "")), 0) << h;
  }

  // The video race: the second relay (50 ms) passes 2 ms after its start and again 1 ms into
  // the decision's second probe; the third (50 ms) is refused 10 ms after its start, late.
  auto video = rig.Context();
  auto out = StartVideo(video);
  Play(rig, {{3, kDetected, false},
             {4, kConfigured, false},
             {52, relays[1], true},
             {53, relays[1], true},
             {60, relays[2], false}});
  EXPECT_EQ(out->address, relays[1]);
  // The cloud race: the first host is refused after 30 ms, the second passes after 400 ms.
  Rig cloud;
  cloud.settings = rig.settings;
  auto web = StartWeb(cloud.Context("nuvem1"));
  Play(cloud, {{30, clouds[0], false}, {400, clouds[1], true}});
  EXPECT_EQ(web->address, clouds[1]);

  const struct {
    std::string host;
    const char* result;
    double count;
    const char* le;  // the lowest bucket that holds every probe of the host
    const char* below;
  } want[] = {
      {relays[1], "pass", 2, "0.0025", "0.001"},  // 2 ms, then 1 ms
      {relays[2], "refused", 1, "0.01", "0.005"},
      {clouds[0], "refused", 1, "0.05", "0.025"},
      {clouds[1], "pass", 1, "0.5", "0.25"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.host);
    EXPECT_EQ(Metric(host("vantad_host_probes_total", w.host,
                          std::string(",result=\"") + w.result + "\"")),
              w.count);
    EXPECT_EQ(Metric(host("vantad_host_probe_duration_seconds_count", w.host, "")), w.count);
    EXPECT_EQ(Metric(host("vantad_host_probe_duration_seconds_bucket", w.host,
                          std::string(",le=\"") + w.le + "\"")),
              w.count);
    EXPECT_LT(Metric(host("vantad_host_probe_duration_seconds_bucket", w.host,
                          std::string(",le=\"") + w.below + "\"")),
              w.count);
  }
  EXPECT_EQ(Metric(host("vantad_host_probe_duration_seconds_bucket", relays[1], ",le=\"0.001\"")),
            1);  // the second probe's 1 ms
  for (const auto& h : {relays[0], relays[3]})
    EXPECT_EQ(Metric(host("vantad_host_probe_duration_seconds_count", h, "")), 0) << h;
  const std::string page = vmetrics::Render({});
  for (const auto& own : {kDetected, kConfigured})
    EXPECT_EQ(page.find("host=\"" + own + "\""), std::string::npos) << own;
}

}  // namespace
