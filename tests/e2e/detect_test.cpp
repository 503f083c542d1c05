// The whole connection question, end to end: the real agent against a fake cloud
// configuration service and fake client servers (HTTPS on loopback addresses of the test's
// network namespace) and a real redis-server. Each client of the table below asks for one
// outcome; the record is read back over HTTP, from Redis and from the SQLite file.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "qorlibs/vanta_connection.h"
#include "tests/e2e/harness.h"
#include "tests/support/host_lock.h"
#include "tests/support/https_server.h"
#include "tests/support/redis_server.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;

const std::string kDb = "var/qort/.data//vantad.db";
constexpr uint16_t kRedisPort = 16601;
// The agent's identity: not one of the suite's cloud machines (those reach video servers
// over VPN entries only) and without a read-only database row.
constexpr int64_t kOwnDevid = 5000;

// A client server of the suite: answers for whichever client the request names.
HttpsReply ServerInfo(const std::map<std::string, std::string>& headers,
                      std::chrono::milliseconds delay = 0ms) {
  VantaServerInfoType info;
  const auto it = headers.find("clienteid");
  info.Server_clienteid = it == headers.end() ? 0 : std::stoll(it->second);
  return HttpsReply{200, qjson::Marshal(info), {}, delay};
}

struct Scenario {
  const char* name;
  int64_t id;
  // What the record must show once detected (on the record read over HTTP).
  std::function<void(const VantaClientCfgInUseType&)> check;
};

VantaConnectionInfoType ReadRecord(const std::string& json) {
  VantaConnectionInfoType r;
  qjson::Read(json, r);
  return r;
}

// Polls the agent until `ready` holds for the client's record; the record, or what was last
// read.
VantaConnectionInfoType AwaitRecord(
    uint16_t port, int64_t id, const std::function<bool(const VantaConnectionInfoType&)>& ready,
    std::chrono::milliseconds limit = 20s) {
  VantaConnectionInfoType r;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    r = ReadRecord(
        Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", std::to_string(id)}})
            .body);
    if (ready(r)) return r;
    std::this_thread::sleep_for(200ms);
  }
  return r;
}

TEST(AgentDetection, LocalAndCloudClientsEndInTheirRecords) {
  // The agent's own machine answers on 127.0.0.1:443, which other tests want free.
  const testsupport::HostLock port443("port443");
  ASSERT_TRUE(port443.Held());
  testsupport::RedisServer redis(kRedisPort);
  ASSERT_TRUE(redis.Start());

  const std::map<int64_t, std::string> configs = {
      {101, R"("server_type":"local","nome":"Direta","webserver_GID":"501","acesso_GID":"501",
              "database_acesso_GID":"501","tarsel_GID":"501","database_tarsel_GID":"501",
              "pelto_GID":"501","webserverurl":"127.0.0.231:8443","acesso_ip":"10.0.0.11",
              "database_acesso_ip":"10.0.0.12","database_acesso_port":5432,
              "tarsel_ip":"10.0.0.13","pelto_ip":"127.0.0.232:8443")"},
      {102, R"("server_type":"local","nome":"Via relay","webserver_GID":"502","acesso_GID":"502",
              "database_acesso_GID":"502","tarsel_GID":"502","pelto_GID":"502",
              "webserverurl":"127.0.0.239:8443","tarsel_ip":"10.0.0.13",
              "database_acesso_ip":"10.0.0.12","database_acesso_port":5432,
              "pelto_ip":"127.0.0.232:8443","pelto_rtsp":"8554",
              "vpns":[{"ipv4":"127.0.0.238:8443","devid":7}])"},
      {103, R"("server_type":"local","nome":"Propria","webserver_GID":"5000","acesso_GID":"5000",
              "tarsel_GID":"5000","webserverurl":"10.0.0.10","acesso_ip":"10.0.0.11")"},
      {104, R"("server_type":"Local","nome":"Maiuscula","webserver_GID":"501",
              "webserverurl":"127.0.0.231:8443")"},
      {105, R"("server_type":"nuvem1","nome":"Nuvem","acesso_ip":"10.1.1.4","mirvo_ip":"10.1.1",
              "tarsel_ip":"10.1.1.5","database_acesso_ip":"10.1.1.6",
              "database_acesso_port":5432)"},
  };
  // The servers come after what their handlers read, so that they stop first.
  HttpsServer config("127.0.0.230", 8443), web("127.0.0.231", 8443), video("127.0.0.232", 8443),
      relay("127.0.0.233", 8443), cloud("127.0.0.234", 8443), own("127.0.0.1", 443);
  config.UseCaSignedCertificate(true);
  config.SetHandler(
      [&configs](const std::string& target, const std::map<std::string, std::string>&) {
        const int64_t id = std::stoll(target.substr(target.find("clienteid=") + 10));
        const auto it = configs.find(id);
        if (it == configs.end()) return HttpsReply{404, "{}", {}, 0ms};
        return HttpsReply{
            200, R"({"cliente":{"id":)" + std::to_string(id) + "," + it->second + "}}", {}, 0ms};
      });
  const auto answer = [](std::chrono::milliseconds delay) {
    return [delay](const std::string&, const std::map<std::string, std::string>& h) {
      return ServerInfo(h, delay);
    };
  };
  web.SetHandler(answer(0ms));
  video.SetHandler(answer(0ms));
  relay.SetHandler(answer(300ms));  // later than a direct answer
  cloud.SetHandler(answer(0ms));
  own.SetHandler(answer(0ms));
  for (auto* s : {&config, &web, &video, &relay, &cloud, &own}) ASSERT_TRUE(s->Start());

  Agent a;
  a.WriteFile("var/qort/.data/.license/licinfo.QOR",
              "[licinfo]\nid = " + std::to_string(kOwnDevid) + "\nclienteid = 9\n");
  a.AddSetting("redis_address = " + redis.Address());
  a.AddSetting("tls_ca_file = " + HttpsServer::CaFile());
  a.AddSetting("cloud_config_endpoints = https://127.0.0.237:8443, https://" + config.HostPort());
  a.AddSetting("cloud_config_timeout_ms = 3000");
  a.AddSetting("webserver_proxy_hosts = " + relay.HostPort() + ", 127.0.0.239:8443");
  a.AddSetting("webserver_cloud_hosts = " + cloud.HostPort() + ", 127.0.0.239:8443");
  a.AddSetting("pelto_proxy_hosts = 127.0.0.239:8443");
  const uint16_t port = TestPort(80);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();

  const Scenario scenarios[] = {
      {"every server on the web server's machine, reached directly", 101,
       [&](const VantaClientCfgInUseType& u) {
         for (const qor::TText* s :
              {&u.WebserverUrl, &u.Webserver_Ip, &u.Acesso_ip, &u.Database_acesso_ip, &u.Tarsel_ip,
               &u.Database_tarsel_ip, &u.Mirvo, &u.Pelto_ip})
           EXPECT_EQ(*s, web.HostPort());
         EXPECT_FALSE(u.Webserver_via_proxy || u.Webserver_via_vpn || u.Acesso_via_proxy ||
                      u.Pelto_via_proxy);
         EXPECT_EQ(u.Pelto_contest, 3);  // not tested: taken over from the web server
         EXPECT_EQ(u.Pelto_rtsp, 554);
         EXPECT_EQ(u.Database_acesso_port, 5432);
         EXPECT_EQ(u.Database_acesso_ip_ro, "");  // not resolved: left as it was
       }},
      {"the same reached through a relay", 102,
       [&](const VantaClientCfgInUseType& u) {
         EXPECT_EQ(u.WebserverUrl, relay.HostPort());
         EXPECT_TRUE(u.Webserver_via_proxy);
         EXPECT_EQ(u.Acesso_ip, relay.HostPort());
         EXPECT_TRUE(u.Acesso_via_proxy);
         EXPECT_EQ(u.Tarsel_ip, relay.HostPort());
         EXPECT_EQ(u.Pelto_ip, video.HostPort());  // tested anyway, found directly
         EXPECT_EQ(u.Pelto_contest, 0);
         EXPECT_FALSE(u.Pelto_via_proxy);
         EXPECT_EQ(u.Pelto_rtsp, 8554);
         // The database behind the relay: the first VPN entry's address.
         EXPECT_EQ(u.Database_acesso_ip, "127.0.0.238:8443");
         EXPECT_EQ(u.Database_acesso_ip_ro, "127.0.0.238:8443");
         EXPECT_EQ(u.Database_acesso_port_ro, 5432);
       }},
      {"the agent's own machine as the web server", 103,
       [&](const VantaClientCfgInUseType& u) {
         EXPECT_EQ(u.WebserverUrl, "127.0.0.1");
         EXPECT_EQ(u.Acesso_ip, "127.0.0.1");
         EXPECT_EQ(u.Tarsel_ip, "127.0.0.1");
         EXPECT_FALSE(u.Webserver_via_proxy || u.Webserver_via_vpn);
       }},
      {"a cloud client", 105,
       [&](const VantaClientCfgInUseType& u) {
         EXPECT_EQ(u.WebserverUrl, cloud.HostPort());
         EXPECT_EQ(u.Webserver_Ip, cloud.HostPort());
         EXPECT_EQ(u.Mirvo, "10.1.1.5");
         EXPECT_EQ(u.Acesso_ip, "10.1.1.4");
         // No row for this machine: the configured database.
         EXPECT_EQ(u.Database_acesso_ip_ro, "10.1.1.6");
         EXPECT_EQ(u.Database_acesso_port_ro, 5432);
       }},
  };
  // The first answer is the new record; the refresh it started fills it in.
  for (const Scenario& s : scenarios) {
    const auto first = ReadRecord(
        Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", std::to_string(s.id)}})
            .body);
    EXPECT_EQ(first.Cliente->Id, s.id);
    EXPECT_EQ(first.CfgInUse.Webserver_contest, 3);
  }
  Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "104"}});

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const auto rec = AwaitRecord(port, s.id, [](const VantaConnectionInfoType& r) {
      return r.CfgInUse.Webserver_contest == 0 && r.CfgInUse.Data_Already_Loaded &&
             !r.Detector.Running;
    });
    ASSERT_EQ(rec.CfgInUse.Webserver_contest, 0) << a.Output();
    EXPECT_EQ(rec.Cliente->Nome, rec.CfgInUse.Nome);
    EXPECT_FALSE(rec.CfgInUse.ForceRetest);
    EXPECT_NE(rec.CfgInUse.Webserver_test_time, 0);
    s.check(rec.CfgInUse);

    // The stores hold the same configuration in use once the last save is through.
    const std::string want = qjson::Marshal(rec.CfgInUse);
    std::string cached, stored;
    for (int i = 0; i < 50; ++i) {
      cached = qjson::Marshal(
          ReadRecord(redis.Cli("GET conn:cliente:" + std::to_string(s.id))).CfgInUse);
      stored = qjson::Marshal(
          ReadRecord(C_DeCrypt_String(testsupport::Shell(
                         "sqlite3 " + a.Root() + "/" + kDb +
                         " \"select valor from tblkeys where chave='conn' and clienteid=" +
                         std::to_string(s.id) + "\"")))
              .CfgInUse);
      if (cached == want && stored == want) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(cached, want);
    EXPECT_EQ(stored, want);
  }

  // Another letter case is not a server type: nothing is detected.
  EXPECT_TRUE(a.WaitOutput("Detect_Connection 104 server type desconhecido", 10s)) << a.Output();
  const auto other = AwaitRecord(
      port, 104, [](const VantaConnectionInfoType& r) { return r.Cliente->Nome == "Maiuscula"; });
  EXPECT_EQ(other.Cliente->Nome, "Maiuscula");
  EXPECT_EQ(other.CfgInUse.Webserver_contest, 3);
  EXPECT_FALSE(other.CfgInUse.Data_Already_Loaded);
}

// A relay answering in a few ms and the configured address after 300 ms: the relay is the
// answer at once; with prefer_late_direct the configured address takes the record over when it
// passes (log line, account, saved to the stores), without it the relay stays.
TEST(AgentDetection, LateDirectAddressTakesOverFromTheRelayOnlyWhenPreferred) {
  const struct {
    bool prefer;
    int port;
    uint16_t redis_port;
  } cases[] = {{true, 250, 16611}, {false, 252, 16612}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefer ? "prefer_late_direct = true" : "prefer_late_direct = false");
    testsupport::RedisServer redis(c.redis_port);
    ASSERT_TRUE(redis.Start());
    HttpsServer config("127.0.0.250", 8443), web("127.0.0.251", 8443), video("127.0.0.252", 8443),
        relay("127.0.0.253", 8443);
    config.UseCaSignedCertificate(true);
    config.SetHandler([&](const std::string&, const std::map<std::string, std::string>&) {
      return HttpsReply{200,
                        R"({"cliente":{"id":301,"server_type":"local","nome":"Tardia",)"
                        R"("webserver_GID":"503","webserverurl":")" +
                            web.HostPort() + R"(","pelto_ip":")" + video.HostPort() + R"("}})",
                        {},
                        0ms};
    });
    web.SetHandler([](const std::string&, const std::map<std::string, std::string>& h) {
      return ServerInfo(h, 300ms);
    });
    video.SetHandler([](const std::string&, const std::map<std::string, std::string>& h) {
      return ServerInfo(h);
    });
    relay.SetHandler([](const std::string&, const std::map<std::string, std::string>& h) {
      return ServerInfo(h, 5ms);
    });
    for (auto* s : {&config, &web, &video, &relay}) ASSERT_TRUE(s->Start());

    Agent a;
    const uint16_t api = TestPort(c.port), op = TestPort(c.port + 1);
    a.WriteFile("var/qort/.data/.license/licinfo.QOR",
                "[licinfo]\nid = " + std::to_string(kOwnDevid) + "\nclienteid = 9\n");
    a.AddSetting("redis_address = " + redis.Address());
    a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
    a.AddSetting("tls_ca_file = " + HttpsServer::CaFile());
    a.AddSetting("cloud_config_endpoints = https://" + config.HostPort());
    a.AddSetting("webserver_proxy_hosts = " + relay.HostPort());
    a.AddSetting("pelto_proxy_hosts = 127.0.0.254:8443");
    a.AddSetting(std::string("prefer_late_direct = ") + (c.prefer ? "true" : "false"));
    ASSERT_TRUE(a.StartServing(api)) << a.Output();
    Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "301"}});

    // The relay's answer comes first and is the record's at once.
    const auto first = AwaitRecord(api, 301, [](const VantaConnectionInfoType& r) {
      return r.CfgInUse.Webserver_contest == 0;
    });
    EXPECT_EQ(first.CfgInUse.WebserverUrl, relay.HostPort());
    EXPECT_TRUE(first.CfgInUse.Webserver_via_proxy);
    // Well past the configured address's answer.
    std::this_thread::sleep_for(1500ms);
    const auto rec = AwaitRecord(api, 301, [](const VantaConnectionInfoType& r) {
      return !r.Detector.Running && r.CfgInUse.Webserver_contest == 0;
    });
    const auto account = Http(op, "GET", "/clients/301").body;
    const std::string log = a.Output();
    const std::string line = "clienteid: 301 webserver upgraded to direct " + web.HostPort();
    if (c.prefer) {
      EXPECT_EQ(rec.CfgInUse.WebserverUrl, web.HostPort()) << log;
      EXPECT_EQ(rec.CfgInUse.Webserver_Ip, web.HostPort());
      EXPECT_FALSE(rec.CfgInUse.Webserver_via_proxy || rec.CfgInUse.Webserver_via_vpn);
      EXPECT_NE(log.find(line), std::string::npos) << log;
      EXPECT_NE(account.find(R"("why":"upgraded")"), std::string::npos) << account;
      EXPECT_NE(account.find(R"("winner":{"kind":"configured","address":")" + web.HostPort()),
                std::string::npos)
          << account;
    } else {
      EXPECT_EQ(rec.CfgInUse.WebserverUrl, relay.HostPort());
      EXPECT_TRUE(rec.CfgInUse.Webserver_via_proxy);
      EXPECT_EQ(log.find("upgraded to direct"), std::string::npos) << log;
      EXPECT_NE(account.find(R"("winner":{"kind":"relay","address":")" + relay.HostPort() +
                             R"("},"why":"first_pass")"),
                std::string::npos)
          << account;
    }
    // Saved as any result is: Redis holds what the API answers.
    const std::string want = qjson::Marshal(rec.CfgInUse);
    std::string cached;
    for (int i = 0; i < 50 && cached != want; ++i) {
      cached = qjson::Marshal(ReadRecord(redis.Cli("GET conn:cliente:301")).CfgInUse);
      if (cached != want) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(cached, want);
  }
}

}  // namespace
