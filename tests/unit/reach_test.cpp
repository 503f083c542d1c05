// Reachability probes and races against real HTTPS servers on loopback addresses: what makes
// a probe pass, the decision orders of the web-server and video-server races, the own-device
// and detected-address rules, the relay delays, the cloud host cache, and the cloud
// configuration walk with its merge.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/license.h"
#include "tests/support/engine_drain.h"
#include "tests/support/host_lock.h"
#include "tests/support/https_server.h"
#include "tests/support/real_services.h"
#include "vantad/detect/connections.h"
#include "vantad/detect/race.h"
#include "vantad/detect/race_context.h"
#include "vantad/net/probe_engine.h"
#include "vantad/settings.h"

namespace {

using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;

// Each test process configures the shared engine once: the cloud servers of these tests
// carry certificates of the test CA.
const bool kEngineConfigured = [] {
  probe::Settings s;
  s.tls_ca_file = HttpsServer::CaFile();
  probe::Engine::Get().Configure(s);
  return true;
}();

constexpr int64_t kClient = 77;
constexpr int64_t kWebGid = 501;
constexpr int64_t kPeltoGid = 601;

std::string InfoBody(int64_t clienteid, int64_t server_id) {
  VantaServerInfoType info;
  info.Server_clienteid = clienteid;
  info.Server_id = server_id;
  return qjson::Marshal(info);
}

// A server on its own loopback address that answers as the expected server, or not.
struct Site {
  explicit Site(int n, HttpsReply reply = {200, InfoBody(kClient, 0), {}, 0ms})
      : server("127.0.0." + std::to_string(n), 8443) {
    server.SetHandler(
        [reply](const std::string&, const std::map<std::string, std::string>&) { return reply; });
    EXPECT_TRUE(server.Start());
  }
  std::string Host() const { return server.HostPort(); }
  HttpsServer server;
};

struct Harness {
  TDetectSettings settings;
  std::map<int64_t, std::string> devices;  // what discovery saw
  int64_t my_devid = 1294;
  TCloudWebHost cloud_host;  // the contexts of one harness share it, as one agent's races do

  Harness() { testsupport::UsedProbeEngine(); }

  std::shared_ptr<VantaTestes> Context(const std::string& type) {
    VantaTestes::Env env;
    testsupport::UseRealServices(env, &cloud_host);
    env.my_devid = my_devid;
    env.settings = &settings;
    env.devip = [this](int64_t id) {
      if (id == my_devid) return std::string("127.0.0.1");
      auto it = devices.find(id);
      return it == devices.end() ? std::string() : it->second;
    };
    auto t = VantaTestes::Make(env);
    t->Cliente.Id = kClient;
    t->Cliente.Server_type = type;
    t->Cliente.Webserver_GID = kWebGid;
    t->Cliente.Pelto_GID = kPeltoGid;
    t->CfgInUse.Webserver_contest = 3;
    t->CfgInUse.Pelto_contest = 3;
    return t;
  }
};

template <class F>
std::string Await(F start, std::chrono::seconds limit = 20s) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  start([p](std::string s) { p->set_value(std::move(s)); });
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
  return f.valid() ? f.get() : std::string();
}

int AwaitCode(const std::shared_ptr<VantaTestes>& t, bool pelto, const std::string& host,
              int64_t devid) {
  auto p = std::make_shared<std::promise<int>>();
  auto f = p->get_future();
  auto done = [p](int code) { p->set_value(code); };
  if (pelto)
    t->pelto_Test_Connection(host, devid, done);
  else
    t->webserver_Test_Connection(host, devid, done);
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(WebserverProbe, WhatAnAnswerMustSay) {
  struct Case {
    const char* name;
    HttpsReply reply;
    std::string type;
    int64_t devid;
    int want;
  } cases[] = {
      {"right client", {200, InfoBody(kClient, kWebGid), {}, 0ms}, "local", kWebGid, 0},
      {"404 with the right client", {404, InfoBody(kClient, 0), {}, 0ms}, "local", kWebGid, 0},
      {"500 naming it as clienteid", {500, R"({"clienteid":77})", {}, 0ms}, "local", kWebGid, 0},
      {"not JSON, header names it",
       {200, "<html>", {{"clienteid", "77"}}, 0ms},
       "local",
       kWebGid,
       0},
      {"another device by header",
       {200, R"({"_server_clienteid":77})", {{"_server_id", "9"}}, 0ms},
       "local",
       kWebGid,
       1},
      {"another device, gid 0 skips", {200, InfoBody(kClient, 9), {}, 0ms}, "local", 0, 0},
      {"another client", {200, InfoBody(5, 0), {}, 0ms}, "local", kWebGid, 1},
      {"another client, cloud", {200, InfoBody(5, 0), {}, 0ms}, "nuvem1", kWebGid, 0},
      {"another client, cloud 2", {200, "{}", {}, 0ms}, "nuvem2", kWebGid, 0},
      {"another device, cloud", {200, InfoBody(5, 9), {}, 0ms}, "nuvem1", kWebGid, 1},
      {"empty body", {200, "", {}, 0ms}, "nuvem1", kWebGid, 1},
  };
  Harness h;
  int n = 10;
  for (const auto& c : cases) {
    Site site(n++, c.reply);
    auto t = h.Context(c.type);
    EXPECT_EQ(AwaitCode(t, false, site.Host(), c.devid), c.want) << c.name;
  }
}

TEST(PeltoProbe, NoCloudExceptionAndServerIdFromTheBodyOnly) {
  struct Case {
    const char* name;
    HttpsReply reply;
    std::string type;
    int want;
  } cases[] = {
      {"right client and device", {200, InfoBody(kClient, kPeltoGid), {}, 0ms}, "local", 0},
      {"server id 0 skips the check", {200, InfoBody(kClient, 0), {}, 0ms}, "local", 0},
      {"another device", {200, InfoBody(kClient, 9), {}, 0ms}, "local", 1},
      {"no client named, cloud", {200, "{}", {}, 0ms}, "nuvem1", 1},
      {"header is not consulted", {200, "{}", {{"clienteid", "77"}}, 0ms}, "local", 1},
  };
  Harness h;
  int n = 30;
  for (const auto& c : cases) {
    Site site(n++, c.reply);
    auto t = h.Context(c.type);
    EXPECT_EQ(AwaitCode(t, true, site.Host(), kPeltoGid), c.want) << c.name;
  }
}

TEST(WebserverRace, DecisionOrderAndViaFlags) {
  Harness h;
  Site relay(50, {200, InfoBody(kClient, 0), {}, 300ms});
  Site configured(51);
  Site vpn_good(52);
  Site wrong(53, {200, InfoBody(5, 0), {}, 0ms});
  h.settings.webserver_proxy_hosts = {relay.Host(), "127.0.0.54:8443"};

  // The configured address answers first: it wins over the later relay, no via flag.
  auto t = h.Context("local");
  t->Cliente.WebserverUrl = configured.Host();
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), configured.Host());
  EXPECT_EQ(t->CfgInUse.Webserver_contest, 0);
  EXPECT_FALSE(t->CfgInUse.Webserver_via_proxy);
  EXPECT_FALSE(t->CfgInUse.Webserver_via_vpn);
  EXPECT_EQ(t->CfgInUse.Webserver_Ip, configured.Host());

  // Only the relay: recorded as reached through it.
  t = h.Context("local");
  t->Cliente.WebserverUrl = wrong.Host();
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), relay.Host());
  EXPECT_TRUE(t->CfgInUse.Webserver_via_proxy);

  // Only the second VPN address (the first one is too short to try).
  h.settings.webserver_proxy_hosts = {};
  t = h.Context("local");
  t->Cliente.WebserverUrl = wrong.Host();
  t->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", "1.2.3", 0, 0, 0, 0, 0},
                                                    {"", wrong.Host(), 0, 0, 0, 0, 0},
                                                    {"", vpn_good.Host(), 0, 0, 0, 0, 0}};
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), vpn_good.Host());
  EXPECT_TRUE(t->CfgInUse.Webserver_via_vpn);
  EXPECT_FALSE(t->CfgInUse.Webserver_via_proxy);

  // Nothing answers: empty, and the configuration in use as it was.
  t = h.Context("local");
  t->Cliente.WebserverUrl = "127.0.0.55:8443";
  t->CfgInUse.WebserverUrl = "before";
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), "");
  EXPECT_EQ(t->CfgInUse.WebserverUrl, "before");
  EXPECT_EQ(t->CfgInUse.Webserver_contest, 3);

  // Any other server type, even in other letters, tests nothing.
  t = h.Context("Local");
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), "");
}

// The decision when more than one slot is filled as it reads them (two passes close together;
// the race above shows each slot alone): relay before VPN, both after the direct addresses.
TEST(WebserverRace, DecisionOrderOverFilledSlots) {
  using race::WebSlot;
  const struct {
    const char* name;
    std::array<bool, 4> filled;  // detected, configured, relay, VPN
    std::optional<WebSlot> want;
  } rows[] = {
      {"nothing passed", {false, false, false, false}, std::nullopt},
      {"every slot", {true, true, true, true}, WebSlot::kDetected},
      {"detected and VPN", {true, false, false, true}, WebSlot::kDetected},
      {"configured and relay", {false, true, true, false}, WebSlot::kConfigured},
      {"configured and VPN", {false, true, false, true}, WebSlot::kConfigured},
      {"a relay and a VPN address both pass", {false, false, true, true}, WebSlot::kRelay},
      {"relay alone", {false, false, true, false}, WebSlot::kRelay},
      {"VPN alone", {false, false, false, true}, WebSlot::kVpn},
  };
  for (const auto& row : rows) EXPECT_EQ(race::WebDecision(row.filled), row.want) << row.name;
}

TEST(WebserverRace, OwnDeviceAndDetectedLoopback) {
  const testsupport::HostLock port443("port443");  // kept free while this test runs
  ASSERT_TRUE(port443.Held());
  Harness h;
  auto t = h.Context("local");
  t->Cliente.Webserver_GID = h.my_devid;  // the agent's own machine: nothing listens on 443
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), "127.0.0.1");
  EXPECT_EQ(t->CfgInUse.Webserver_contest, 1);

  h.my_devid = 0;  // an own id of 0 and a web-server id of 0 also match
  t = h.Context("local");
  t->Cliente.Webserver_GID = 0;
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), "127.0.0.1");

  // Discovery saw the server at 127.0.0.1: taken even though its probe fails.
  h.my_devid = 1294;
  h.devices[kWebGid] = "127.0.0.1";
  t = h.Context("local");
  t->Cliente.WebserverUrl = "127.0.0.56:8443";
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), "127.0.0.1");
  EXPECT_EQ(t->CfgInUse.Webserver_contest, 0);
}

TEST(WebserverRace, CloudHostIsRacedOnceAndKept) {
  Harness h;
  Site bad1(60, {200, InfoBody(5, 9), {}, 0ms});
  Site good(61, {200, "{}", {}, 100ms});
  h.settings.webserver_cloud_hosts = {bad1.Host(), "127.0.0.62:8443", good.Host()};
  auto t = h.Context("nuvem1");
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), good.Host());
  EXPECT_EQ(t->CfgInUse.Webserver_contest, 0);
  const size_t asked = good.server.Requests();
  auto t2 = h.Context("nuvem2");
  EXPECT_EQ(Await([&](auto done) { t2->webserver_Detect_Connection(done); }), good.Host());
  EXPECT_EQ(good.server.Requests(), asked);      // answered from the kept host
  EXPECT_EQ(t2->CfgInUse.Webserver_contest, 3);  // and nothing written
}

TEST(PeltoRace, ConfiguredAnswerKeepsRelaysQuietAndOrderPrefersVpnOverRelay) {
  Harness h;
  Site configured(70);
  Site relay(71);
  h.settings.pelto_proxy_hosts = {relay.Host(), relay.Host(), relay.Host(), relay.Host()};
  auto t = h.Context("local");
  // A first probe opens the connection (the handshake can take longer than 50 ms under the
  // sanitizers); the race's probe then reuses it and answers well within the relays' delays.
  ASSERT_EQ(AwaitCode(t, true, configured.Host(), kPeltoGid), 0);
  t->Cliente.Pelto_ip = configured.Host();
  EXPECT_EQ(Await([&](auto done) { t->pelto_Detect_Connection(done); }), configured.Host());
  EXPECT_EQ(t->CfgInUse.Pelto_contest, 0);
  EXPECT_FALSE(t->CfgInUse.Pelto_via_proxy);
  std::this_thread::sleep_for(1200ms);  // past the last relay's delay
  EXPECT_EQ(relay.server.Requests(), 0u);

  // Only a relay answers.
  t = h.Context("local");
  t->Cliente.Pelto_ip = "127.0.0.72:8443";
  EXPECT_EQ(Await([&](auto done) { t->pelto_Detect_Connection(done); }), relay.Host());
  EXPECT_TRUE(t->CfgInUse.Pelto_via_proxy);
  EXPECT_FALSE(t->CfgInUse.Pelto_via_vpn);
}

TEST(PeltoRace, ASlotThatFailsItsSecondProbeGivesWayAndCloudTypesAreNotProbed) {
  // The detected address is loopback's, whose port 443 another test may listen on.
  const testsupport::HostLock port443("port443");
  ASSERT_TRUE(port443.Held());
  Harness h;
  // Answers right once, then as another client.
  HttpsServer flaky("127.0.0.80", 8443);
  auto count = std::make_shared<std::atomic<int>>(0);
  flaky.SetHandler([count](const std::string&, const std::map<std::string, std::string>&) {
    return HttpsReply{200, InfoBody((*count)++ == 0 ? kClient : 5, 0), {}, 0ms};
  });
  ASSERT_TRUE(flaky.Start());
  Site vpn(81, {200, InfoBody(kClient, 0), {}, 150ms});
  auto t = h.Context("local");
  t->Cliente.Pelto_ip = flaky.HostPort();
  t->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", vpn.Host(), 0, 0, 0, 0, 0}};
  h.devices[kPeltoGid] = "127.0.0.1";  // discovery saw it at loopback; its probes fail
  // The VPN task starts after 100 ms only when nothing passed; here the configured address
  // passes at once, so the decision goes detected (fails) -> configured (fails the second
  // time) -> nothing else filled: empty.
  EXPECT_EQ(Await([&](auto done) { t->pelto_Detect_Connection(done); }), "");
  EXPECT_EQ(t->CfgInUse.Pelto_contest, 1);

  for (const char* type : {"nuvem1", "nuvem2"}) {
    t = h.Context(type);
    t->CfgInUse.Pelto_contest = 0;
    EXPECT_EQ(Await([&](auto done) { t->pelto_Detect_Connection(done); }), "");
    EXPECT_EQ(t->CfgInUse.Pelto_contest, 3);
  }
}

TEST(PeltoRace, CloudMachineUsesMatchingVpnEntriesOnly) {
  Harness h;
  h.my_devid = 2286;
  h.settings.cloud_machine_ids = {2286};
  Site vpn(90);
  Site configured(91);
  auto t = h.Context("local");
  t->Cliente.Pelto_ip = configured.Host();
  t->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", "127.0.0.92:8443", 5, 0, 0, 0, 0},
                                                    {"", vpn.Host(), kPeltoGid, 0, 0, 0, 0}};
  EXPECT_EQ(Await([&](auto done) { t->pelto_Detect_Connection(done); }), vpn.Host());
  EXPECT_TRUE(t->CfgInUse.Pelto_via_vpn);
  EXPECT_EQ(t->CfgInUse.Pelto_contest, 0);
  EXPECT_EQ(configured.server.Requests(), 0u);

  t = h.Context("local");
  t->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", vpn.Host(), 5, 0, 0, 0, 0}};
  t->CfgInUse.Pelto_ip = "kept";
  EXPECT_EQ(Await([&](auto done) { t->pelto_Detect_Connection(done); }, 2s), "");
  EXPECT_EQ(t->CfgInUse.Pelto_ip, "kept");
}

// Runs one guarded fetch of `client` on a table of its own, running the posted save steps
// here; false when the fetch did not end within `limit`.
bool RunFetch(VantaConnectionsType& table, std::vector<std::function<void()>>& posted,
              std::mutex& mu, int64_t client, std::chrono::milliseconds limit = 10s) {
  auto p = std::make_shared<std::promise<void>>();
  auto finished = p->get_future();
  table.Get_Connection_Info_From_Server_01(client, [p] { p->set_value(); });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> g(mu);
      run.swap(posted);
    }
    for (auto& fn : run) fn();
    if (finished.wait_for(20ms) == std::future_status::ready) return true;
  }
  return false;
}

TEST(CloudFetch, BadEndpointsLeadToTheNextOne) {
  testsupport::UsedProbeEngine();
  const std::string good_body = R"({"cliente":{"id":77,"nome":"Loja"}})";
  struct Case {
    const char* name;
    testsupport::Mode mode;
    HttpsReply reply;   // what the first endpoint answers in kAnswer mode
    bool first_counts;  // the first endpoint's reply is the one taken
  };
  const Case cases[] = {
      {"not JSON", testsupport::Mode::kAnswer, {200, "<html>oops</html>", {}, 0ms}, false},
      {"truncated JSON",
       testsupport::Mode::kAnswer,
       {200, R"({"cliente":{"id":77,"no)", {}, 0ms},
       false},
      {"wrong shape",
       testsupport::Mode::kAnswer,
       {200, R"([{"cliente":{"id":77}}])", {}, 0ms},
       false},
      {"id as quoted number",
       testsupport::Mode::kAnswer,
       {200, R"({"cliente":{"id":"77","nome":"X"}})", {}, 0ms},
       false},
      {"huge id",
       testsupport::Mode::kAnswer,
       {200, R"({"cliente":{"id":77000000000000000000000,"nome":"X"}})", {}, 0ms},
       false},
      {"empty body", testsupport::Mode::kAnswer, {200, "", {}, 0ms}, false},
      {"redirect loop",
       testsupport::Mode::kAnswer,
       {302, "", {{"Location", "/zeb/system/GetServerConfig.QORT?clienteid=77"}}, 0ms},
       false},
      {"garbage instead of HTTP", testsupport::Mode::kGarbage, {}, false},
      {"hangs after the request", testsupport::Mode::kHang, {}, false},
      {"stalls the TLS handshake", testsupport::Mode::kStallHandshake, {}, false},
      {"good body under status 500", testsupport::Mode::kAnswer, {500, good_body, {}, 0ms}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::TPublished<TQORLicense> me{DefaultLicense()};
    std::vector<std::function<void()>> posted;
    std::mutex mu;
    TCloudWebHost cloud;
    VantaConnectionsType table(
        me,
        [&](std::function<void()> fn) {
          std::lock_guard<std::mutex> g(mu);
          posted.push_back(std::move(fn));
        },
        testsupport::RealServices(&cloud));
    HttpsServer bad("127.0.0.103", 8443), good("127.0.0.104", 8443);
    for (auto* s : {&bad, &good}) s->UseCaSignedCertificate(true);
    bad.SetMode(c.mode);
    bad.SetHandler(
        [&c](const std::string&, const std::map<std::string, std::string>&) { return c.reply; });
    good.SetHandler([&](const std::string&, const std::map<std::string, std::string>&) {
      return HttpsReply{200, R"({"cliente":{"id":77,"nome":"Boa"}})", {}, 0ms};
    });
    ASSERT_TRUE(bad.Start());
    ASSERT_TRUE(good.Start());
    TDetectSettings ds;
    ds.cloud_config_endpoints = {"https://" + bad.HostPort(), "https://" + good.HostPort()};
    ds.cloud_config_timeout = 1000ms;
    table.SetDetectSettings(ds);
    std::string text;
    table.Get_Connection_Info(77, 0, text);
    {
      std::lock_guard<std::mutex> g(mu);
      posted.clear();
    }
    // The hanging and stalling endpoints cost their time limit, then the walk goes on.
    ASSERT_TRUE(RunFetch(table, posted, mu, 77, 5s));
    VantaConnectionInfoType rec;
    table.CopyRecord(0, rec);
    EXPECT_EQ(rec.Cliente->Nome, c.first_counts ? "Loja" : "Boa");
    EXPECT_EQ(good.Requests(), c.first_counts ? 0u : 1u);
    EXPECT_FALSE(rec.Detector.GetInfoFromWebServerRunning);
  }
}

TEST(CloudFetch, EndpointWalkMergeAndSave) {
  testsupport::UsedProbeEngine();
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  std::vector<std::function<void()>> posted;
  std::mutex mu;
  TCloudWebHost cloud;
  VantaConnectionsType table(
      me,
      [&](std::function<void()> fn) {
        std::lock_guard<std::mutex> g(mu);
        posted.push_back(std::move(fn));
      },
      testsupport::RealServices(&cloud));
  HttpsServer other("127.0.0.100", 8443), good("127.0.0.101", 8443), never("127.0.0.102", 8443);
  for (auto* s : {&other, &good, &never}) s->UseCaSignedCertificate(true);
  other.SetHandler([](const std::string&, const std::map<std::string, std::string>&) {
    return HttpsReply{200, R"({"cliente":{"id":5}})", {}, 0ms};
  });
  good.SetHandler([](const std::string&, const std::map<std::string, std::string>&) {
    return HttpsReply{
        200,
        R"({"cliente":{"id":77,"server_type":"local","nome":"Loja","tarsel_GID":"12","webserverurl":"10.0.0.5"}})",
        {},
        0ms};
  });
  never.SetHandler([](const std::string&, const std::map<std::string, std::string>&) {
    return HttpsReply{200, R"({"cliente":{"id":77}})", {}, 0ms};
  });
  for (auto* s : {&other, &good, &never}) ASSERT_TRUE(s->Start());
  TDetectSettings ds;
  ds.cloud_config_endpoints = {"https://127.0.0.99:8443", "https://" + other.HostPort(),
                               "https://" + good.HostPort(), "https://" + never.HostPort()};
  table.SetDetectSettings(ds);
  std::string text;
  table.Get_Connection_Info(77, 0, text);
  posted.clear();  // the lookup's own refresh requests

  auto p = std::make_shared<std::promise<void>>();
  auto finished = p->get_future();
  table.Get_Connection_Info_From_Server_01(77, [p] { p->set_value(); });
  // The save step is posted to the pool; run it here.
  for (int i = 0; i < 200; ++i) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> g(mu);
      run.swap(posted);
    }
    for (auto& fn : run) fn();
    if (finished.wait_for(50ms) == std::future_status::ready) break;
  }
  ASSERT_EQ(finished.wait_for(0s), std::future_status::ready);
  VantaConnectionInfoType rec;
  table.CopyRecord(0, rec);
  EXPECT_EQ(rec.Cliente->Nome, "Loja");
  EXPECT_EQ(rec.Cliente->Mirvo_GID, 12);
  EXPECT_FALSE(rec.AgeOfData.IsZero());
  EXPECT_EQ(rec.CfgInUse.Cliente->Nome, "Loja");
  EXPECT_EQ(rec.CfgInUse.WebserverUrl, "10.0.0.5");  // reset: the server type changed
  EXPECT_FALSE(rec.Detector.GetInfoFromWebServerRunning);
  EXPECT_EQ(never.Requests(), 0u);
  ASSERT_EQ(good.RequestLog().size(), 1u);
  EXPECT_EQ(good.RequestLog()[0], "/zeb/system/GetServerConfig.QORT?clienteid=77");
}

}  // namespace
