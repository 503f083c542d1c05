// The detectors against real HTTPS servers on loopback addresses: which address each of a
// client's servers ends up with, by the outcome of the web-server race, the device list and
// the configuration; the video race only when still needed; the databases; the cloud
// detector's fixed addresses and read-only database; the dispatcher's exact server types.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/license.h"
#include "tests/support/engine_drain.h"
#include "tests/support/host_lock.h"
#include "tests/support/https_server.h"
#include "tests/support/real_services.h"
#include "vantad/base/tasks.h"
#include "vantad/detect/connections.h"
#include "vantad/detect/race_context.h"
#include "vantad/net/probe_engine.h"
#include "vantad/scan/devscan.h"

namespace {

using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;

constexpr int64_t kClient = 77;
constexpr int64_t kWeb = 501;

// A server that answers as client kClient's web server and video server.
struct Site {
  explicit Site(const std::string& addr, uint16_t port = 8443,
                std::chrono::milliseconds delay = 0ms, int64_t clienteid = kClient)
      : server(addr, port) {
    VantaServerInfoType info;
    info.Server_clienteid = clienteid;
    const std::string body = qjson::Marshal(info);
    server.SetHandler([body, delay](const std::string&, const std::map<std::string, std::string>&) {
      return HttpsReply{200, body, {}, delay};
    });
    ok = server.Start();
  }
  std::string Host() const { return server.HostPort(); }
  HttpsServer server;
  bool ok = false;
};

// A client whose every server is configured on the web server's machine.
VantaClientConnectionInfoType SameMachine(const std::string& web, const std::string& video) {
  VantaClientConnectionInfoType c;
  c.Id = kClient;
  c.Nome = "Loja";
  c.Server_type = "local";
  for (int64_t* gid : {&c.Webserver_GID, &c.Acesso_GID, &c.Database_acesso_GID, &c.Tarsel_GID,
                       &c.Database_tarsel_GID, &c.Mirvo_GID, &c.Lusko_GID, &c.Pelto_GID})
    *gid = kWeb;
  c.WebserverUrl = web;
  c.Acesso_ip = "10.0.0.11";
  c.Database_acesso_ip = "10.0.0.12";
  c.Database_acesso_port = 5432;
  c.Tarsel_ip = "10.0.0.13";
  c.Database_tarsel_ip = "10.0.0.14";
  c.Database_tarsel_port = 5433;
  c.Mirvo_ip = "10.0.0.15";
  c.Lusko_server = "10.0.0.16";
  c.Pelto_ip = video;
  c.Vpns = std::vector<VantaClientVpnType>{{"", "127.0.0.207:8443", 3, 0, 0, 0, 0}};
  return c;
}

struct Detection {
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  TDetectSettings settings;
  qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan{me, myid};  // what discovery saw
  VantaConnectionsType table;

  // Cloud races keep their winner in `cloud_host`: the process's own by default.
  explicit Detection(TCloudWebHost* cloud_host = nullptr)
      : table{me, [](std::function<void()> fn) { BlockingPool().Post(fn); },
              testsupport::RealServices(cloud_host)} {
    testsupport::UsedProbeEngine();
  }

  // Runs one detection of a record made of `c` (and `u`, when the record was detected
  // before) and returns the record afterwards.
  VantaConnectionInfoType Run(const VantaClientConnectionInfoType& c,
                              const VantaClientCfgInUseType* u = nullptr) {
    table.SetDetectSettings(settings);
    table.SetDeviceAddress([this](int64_t id) { return scan.getDevIp_FromDevId(id); });
    VantaConnectionInfoType rec = NewConnectionRecord(c.Id, *me.Get());
    rec.Cliente = c;
    if (u) rec.CfgInUse = *u;
    rec.CfgInUse.ForceRetest = true;
    rec.CfgInUse.Pelto_test_time = 4242;  // tells whether the video server was tested
    rec.CfgInUse.Database_acesso_ip_ro = rec.CfgInUse.Database_tarsel_ip_ro = "kept";
    int64_t idx = table.Get_Connection_Index(c.Id);
    if (idx < 0) {
      table.Connection_Append(rec);
      idx = table.Get_Connection_Index(c.Id);
    } else {
      table.WithRecord(idx, [&](VantaConnectionInfoType& r) { r = rec; });
    }
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    table.Detect_Connection(c.Id, [p] { p->set_value(); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    VantaConnectionInfoType out;
    table.CopyRecord(idx, out);
    return out;
  }
};

TEST(LocalDetection, ServersOnTheWebServersMachineAreReachedTheSameWay) {
  Site web("127.0.0.200"), video("127.0.0.201"), relay("127.0.0.202");
  ASSERT_TRUE(web.ok && video.ok && relay.ok);

  // Reached directly: every server shares the address, nothing else is tested, and the
  // read-only database addresses are left alone.
  {
    Detection d;
    const auto r = d.Run(SameMachine(web.Host(), video.Host())).CfgInUse;
    EXPECT_EQ(r.Webserver_contest, 0);
    for (const qor::TText* a :
         {&r.WebserverUrl, &r.Webserver_Ip, &r.Acesso_ip, &r.Tarsel_ip, &r.Mirvo, &r.Lusko_server,
          &r.Pelto_ip, &r.Database_acesso_ip, &r.Database_tarsel_ip})
      EXPECT_EQ(*a, web.Host());
    for (bool via : {r.Webserver_via_proxy, r.Webserver_via_vpn, r.Acesso_via_proxy,
                     r.Tarsel_via_vpn, r.Mirvo_via_proxy, r.Pelto_via_proxy, r.Pelto_via_vpn})
      EXPECT_FALSE(via);
    EXPECT_EQ(video.server.Requests(), 0u);
    EXPECT_EQ(r.Pelto_test_time, 4242);
    EXPECT_EQ(r.Pelto_contest, 3);
    EXPECT_EQ(r.Database_acesso_ip_ro, "kept");
    EXPECT_EQ(r.Database_tarsel_ip_ro, "kept");
    EXPECT_EQ(r.Pelto_rtsp, 554);
    EXPECT_TRUE(r.Data_Already_Loaded);
    EXPECT_FALSE(r.ForceRetest);
    EXPECT_EQ(r.Database_acesso_port, 5432);
    EXPECT_EQ(r.Nome, "Loja");
    EXPECT_EQ(r.Server_type, "local");
  }

  // Through a relay: the servers take the relay's address with the relay flag, the video
  // server is tested anyway, and the databases are resolved on their own (here: no device
  // seen, so the first VPN entry's address).
  {
    Detection d;
    d.settings.webserver_proxy_hosts = {relay.Host()};
    const auto r = d.Run(SameMachine("127.0.0.206:8443", video.Host())).CfgInUse;
    EXPECT_EQ(r.Webserver_contest, 0);
    EXPECT_TRUE(r.Webserver_via_proxy);
    for (const qor::TText* a : {&r.WebserverUrl, &r.Acesso_ip, &r.Tarsel_ip, &r.Mirvo})
      EXPECT_EQ(*a, relay.Host());
    EXPECT_TRUE(r.Acesso_via_proxy && r.Tarsel_via_proxy && r.Mirvo_via_proxy);
    EXPECT_EQ(r.Pelto_ip, video.Host());  // the video race found the configured address
    EXPECT_EQ(r.Pelto_contest, 0);
    EXPECT_FALSE(r.Pelto_via_proxy);
    EXPECT_NE(r.Pelto_test_time, 4242);
    EXPECT_EQ(r.Database_acesso_ip, "127.0.0.207:8443");
    EXPECT_EQ(r.Database_acesso_ip_ro, "127.0.0.207:8443");
    EXPECT_EQ(r.Database_acesso_port_ro, 5432);
    EXPECT_EQ(r.Database_tarsel_ip_ro, "127.0.0.207:8443");
    EXPECT_EQ(r.Database_tarsel_port_ro, 5433);
  }
}

// The agent's own machine as the web server whose probe fails (nothing listens on its port
// 443 here; the end-to-end test has it answer): code 1, nothing shared, the video tested.
TEST(LocalDetection, TheAgentsOwnMachineAsAFailingWebServer) {
  const testsupport::HostLock port443("port443");  // kept free while this test runs
  ASSERT_TRUE(port443.Held());
  Site video("127.0.0.209");
  ASSERT_TRUE(video.ok);
  Detection d;
  auto c = SameMachine("10.0.0.10", video.Host());
  c.Webserver_GID = c.Pelto_GID = d.me.Get()->DevId;
  const auto r = d.Run(c).CfgInUse;
  EXPECT_EQ(r.Webserver_contest, 1);
  EXPECT_EQ(r.WebserverUrl, "127.0.0.1");
  EXPECT_EQ(r.Acesso_ip, "10.0.0.11");
  EXPECT_NE(r.Pelto_test_time, 4242);
}

TEST(LocalDetection, DiscoveredAddressesAndTheirLength) {
  Site web("127.0.0.210");
  ASSERT_TRUE(web.ok);
  Detection d;
  auto c = SameMachine(web.Host(), "127.0.0.206:8443");
  c.Acesso_GID = 601;
  c.Tarsel_GID = 602;
  c.Mirvo_GID = 603;
  c.Database_acesso_GID = 604;
  c.Database_tarsel_GID = 0;  // no device: stays as configured, the read-only copy follows
  c.Pelto_rtsp = 8554;
  for (auto [devid, ip] : {std::pair<int64_t, const char*>{601, " 192.168.1.20 "},
                           {602, "1.2.3.4"},
                           {603, "1.2.3"},
                           {604, "10.20.30.40"}}) {
    QORDeviceScanType dev;
    dev.Ip = ip;
    dev.Devid = devid;
    d.scan.InsertDev(dev);
  }
  const auto r = d.Run(c).CfgInUse;
  EXPECT_EQ(r.Acesso_ip, "192.168.1.20");  // over the configured 10.0.0.11
  EXPECT_EQ(r.Tarsel_ip, "1.2.3.4");       // seven characters are enough
  EXPECT_EQ(r.Mirvo, "10.0.0.15");         // five are not: the configured address
  EXPECT_EQ(r.Database_acesso_ip, "10.20.30.40");
  EXPECT_EQ(r.Database_acesso_ip_ro, "10.20.30.40");
  EXPECT_EQ(r.Database_tarsel_ip, "10.0.0.14");
  EXPECT_EQ(r.Database_tarsel_ip_ro, "10.0.0.14");
  EXPECT_EQ(r.Database_tarsel_port_ro, 5433);
  EXPECT_EQ(r.Pelto_rtsp, 8554);
}

TEST(LocalDetection, AnUnreachableWebServerKeepsAnEarlierSuccess) {
  Site video("127.0.0.211");
  ASSERT_TRUE(video.ok);
  Detection d;
  auto c = SameMachine("127.0.0.206:8443", video.Host());
  VantaClientCfgInUseType before;
  before.Data_Already_Loaded = true;
  before.Webserver_contest = 0;
  before.Webserver_via_vpn = true;
  before.WebserverUrl = "127.0.0.208:8443";
  const auto r = d.Run(c, &before).CfgInUse;
  // The earlier code and via flag stand, and the sharing is made with them.
  EXPECT_EQ(r.Webserver_contest, 0);
  EXPECT_TRUE(r.Webserver_via_vpn);
  EXPECT_EQ(r.Webserver_Ip, "127.0.0.208:8443");
  EXPECT_EQ(r.Acesso_ip, "127.0.0.208:8443");
  EXPECT_TRUE(r.Acesso_via_vpn);
  EXPECT_EQ(r.Database_acesso_ip, "127.0.0.207:8443");  // behind a VPN: resolved separately
}

TEST(LocalDetection, ALongVpnListStopsOnceTheRaceIsDecided) {
  Site web("127.0.0.212", 8443, 100ms), video("127.0.0.213");
  Site vpn("127.0.0.214", 8443, 300ms, 5);  // another client's server, answering late
  ASSERT_TRUE(web.ok && video.ok && vpn.ok);
  Detection d;
  auto c = SameMachine(web.Host(), video.Host());
  c.Vpns = std::vector<VantaClientVpnType>(10000, {"", vpn.Host(), 0, 0, 0, 0, 0});
  const auto r = d.Run(c).CfgInUse;
  EXPECT_EQ(r.WebserverUrl, web.Host());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(vpn.server.Requests(), 1u);  // the first entry only
}

// Configurations with nothing usable in them end as the rules say, without a crash: the web
// server untested or unreached, addresses in use the configured text, databases left.
TEST(LocalDetection, OddConfigurationsEndAsStated) {
  using Vpns = std::optional<std::vector<VantaClientVpnType>>;
  struct Case {
    const char* name;
    int64_t gid;       // every device id of the configuration
    const char* addr;  // every configured address
    Vpns vpns;
  } const cases[] = {
      {"empty addresses, no VPN list", 501, "", std::nullopt},
      {"short addresses, empty VPN list", 501, "1.2.3", Vpns{std::vector<VantaClientVpnType>{}}},
      {"device id 0", 0, "10.0.0.99", std::nullopt},
      {"negative device ids", -7, "10.0.0.99",
       Vpns{std::vector<VantaClientVpnType>{{"", "", 0, 0, 0, 0, 0}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Detection d;
    VantaClientConnectionInfoType c;
    c.Id = kClient;
    c.Server_type = "local";
    for (int64_t* g : {&c.Webserver_GID, &c.Acesso_GID, &c.Database_acesso_GID, &c.Tarsel_GID,
                       &c.Database_tarsel_GID, &c.Mirvo_GID, &c.Lusko_GID, &c.Pelto_GID})
      *g = k.gid;
    for (qor::TText* a : {&c.WebserverUrl, &c.Acesso_ip, &c.Database_acesso_ip, &c.Tarsel_ip,
                          &c.Database_tarsel_ip, &c.Mirvo_ip, &c.Lusko_server, &c.Pelto_ip})
      *a = k.addr;
    c.Vpns = k.vpns;
    const auto r = d.Run(c).CfgInUse;
    EXPECT_EQ(r.Webserver_contest, 3);
    EXPECT_NE(r.Pelto_contest, 0);  // the last failed probe's code, or still 3
    for (const qor::TText* a :
         {&r.WebserverUrl, &r.Webserver_Ip, &r.Acesso_ip, &r.Tarsel_ip, &r.Mirvo, &r.Lusko_server,
          &r.Database_acesso_ip, &r.Database_acesso_ip_ro})
      EXPECT_EQ(*a, k.addr);
    EXPECT_FALSE(r.ForceRetest);
  }
}

TEST(Dispatcher, OnlyTheExactServerTypesAreDetected) {
  Site web("127.0.0.215");
  ASSERT_TRUE(web.ok);
  for (const char* type : {"Local", "NUVEM1", "local ", ""}) {
    SCOPED_TRACE(type);
    Detection d;
    auto c = SameMachine(web.Host(), web.Host());
    c.Server_type = type;
    const auto r = d.Run(c).CfgInUse;
    EXPECT_FALSE(r.ForceRetest);
    EXPECT_FALSE(r.Data_Already_Loaded);
    EXPECT_EQ(r.Webserver_contest, 3);  // as the new record had it: untouched
  }
  EXPECT_EQ(web.server.Requests(), 0u);
}

TEST(CloudDetection, FixedAddressesAndTheMachinesReadOnlyDatabase) {
  TCloudWebHost cloud_host;                 // every case's table shares it, as a process does
  Site cloud("127.0.0.204", 8443, 0ms, 5);  // a cloud host answers for any client
  ASSERT_TRUE(cloud.ok);
  struct Case {
    const char* type;
    int64_t devid;
    const char* ro_ip;
    int64_t ro_port;
  } const cases[] = {
      {"nuvem1", 2286, "127.0.0.1", 5400},
      {"nuvem2", 1294, "192.168.0.7", 5401},
      {"nuvem1", 11067, "10.0.0.12", 5432},  // no row: the configured database
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.devid);
    Detection d(&cloud_host);
    d.me.Change([&](TQORLicense& l) { l.DevId = k.devid; });
    d.settings = TDetectSettings{};
    d.settings.webserver_cloud_hosts = {"127.0.0.205:8443", cloud.Host()};
    d.settings.nuvem_database = {{1294, "a", "192.168.0.7", 5401}, {2286, "b", "127.0.0.1", 5400}};
    auto c = SameMachine("10.0.0.10", "10.0.0.17");
    c.Server_type = k.type;
    c.Mirvo_ip = "10.1.1";
    c.Tarsel_ip = "10.1.1.5";
    const auto r = d.Run(c).CfgInUse;
    // The first host is recorded, whichever answered.
    EXPECT_EQ(r.WebserverUrl, "127.0.0.205:8443");
    EXPECT_EQ(r.Webserver_Ip, "127.0.0.205:8443");
    EXPECT_EQ(r.Mirvo, "10.1.1.5");
    EXPECT_EQ(r.Acesso_ip, "10.0.0.11");
    EXPECT_EQ(r.Database_acesso_ip_ro, k.ro_ip);
    EXPECT_EQ(r.Database_acesso_port_ro, k.ro_port);
    EXPECT_EQ(r.Pelto_ip, "");  // the video server is not the cloud detector's
    EXPECT_EQ(r.Pelto_test_time, 4242);
    EXPECT_EQ(r.Id, kClient);
    EXPECT_FALSE(r.ForceRetest);
    EXPECT_TRUE(r.Data_Already_Loaded);
  }
  // The first race found the host and set code 0; later ones are answered from the kept host.
  EXPECT_EQ(cloud.server.Requests(), 1u);
}

}  // namespace
