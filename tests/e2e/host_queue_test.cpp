// A site's scale in small: a couple of hundred clients whose web servers answer only through the
// two relays, each relay answering after a second, and a per-host connection cap small enough
// that the relays' queues take many seconds to drain. The real agent against real HTTPS servers
// on loopback addresses of the test's network namespace; the outcome is read from the records.
#include <gtest/gtest.h>

#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "tests/e2e/harness.h"
#include "tests/support/https_server.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With 8 connections per relay and a second per answer, a relay drains 8 probes a second, so
// the probes of the later clients wait in line far longer than their own 5 s limit. Those
// admitted before the queue bound (8 s) pass all the same; the rest fail for want of a turn, with
// a reason of their own. The 200 relay probes take 25 s to drain, so even when a loaded machine
// spreads the clients' arrival over several seconds (each configuration fetch is a TLS
// handshake on the probe thread) the queue still outgrows its bound.
TEST(AgentHostQueue, LateRelaysBehindASmallCap) {
  constexpr int kClients = 200;
  constexpr int kCap = 8;
  HttpsServer config("127.0.0.171", 8443), relay1("127.0.0.172", 8443), relay2("127.0.0.173", 8443);
  // Every address of the client's own refuses at once.
  const std::string refused = "127.0.0.174:8443";
  config.UseCaSignedCertificate(true);
  config.SetHandler([&](const std::string& target, const std::map<std::string, std::string>&) {
    const std::string id = target.substr(target.find("clienteid=") + 10);
    return HttpsReply{200,
                      R"({"cliente":{"id":)" + id +
                          R"(,"server_type":"local","webserver_GID":"501","pelto_GID":"601",)"
                          R"("webserverurl":")" +
                          refused + R"(","pelto_ip":")" + refused + R"("}})",
                      {},
                      0ms};
  });
  const auto late = [](const std::string&, const std::map<std::string, std::string>& h) {
    VantaServerInfoType info;
    const auto it = h.find("clienteid");
    info.Server_clienteid = it == h.end() ? 0 : std::stoll(it->second);
    return HttpsReply{200, qjson::Marshal(info), {}, 1000ms};
  };
  relay1.SetHandler(late);
  relay2.SetHandler(late);
  for (auto* s : {&config, &relay1, &relay2}) ASSERT_TRUE(s->Start());

  Agent a;
  const uint16_t port = TestPort(130);
  const uint16_t op = TestPort(131);
  a.AddSetting("redis_address = 127.0.0.1:1");
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.AddSetting("tls_ca_file = " + HttpsServer::CaFile());
  a.AddSetting("cloud_config_endpoints = https://" + config.HostPort());
  a.AddSetting("webserver_proxy_hosts = " + relay1.HostPort() + ", " + relay2.HostPort());
  a.AddSetting("pelto_proxy_hosts = " + refused);
  a.AddSetting("probe_host_connections = " + std::to_string(kCap));
  a.AddSetting("probe_queue_timeout_ms = 8000");
  ASSERT_TRUE(a.StartServing(port)) << a.Output();

  for (int id = 1; id <= kClients; ++id)
    Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", std::to_string(id)}});

  // Done when every record has been through its detection (a failed web-server race leaves the
  // result code as it was, 3) and none is running.
  std::vector<VantaConnectionInfoType> recs;
  const auto end = std::chrono::steady_clock::now() + 60s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(500ms);
    recs.clear();
    qjson::Read(Http(port, "GET", "/zebdevs/DevicesConInfos.QORT").body, recs);
    done = recs.size() == kClients;
    for (const auto& r : recs) done = done && !r.Detector.Running && r.CfgInUse.Data_Already_Loaded;
  }
  ASSERT_TRUE(done) << "records: " << recs.size();

  size_t reached = 0;
  for (const auto& r : recs) {
    if (r.CfgInUse.Webserver_contest != 0) continue;
    ++reached;
    EXPECT_TRUE(r.CfgInUse.Webserver_via_proxy) << r.Cliente->Id;
  }
  const std::string out = a.Output();
  const size_t no_turn = Count(out, "\": no turn within 8000 ms");
  // Were the wait in line counted against the 5 s limit, no more than about 5 s worth of
  // admissions (5 x 16 per relay) could pass.
  EXPECT_GT(reached, size_t{6 * kCap}) << "reached " << reached;
  EXPECT_LT(reached, size_t{kClients}) << "the queue bound never came into play";
  EXPECT_GT(no_turn, 0u);
  EXPECT_EQ(Count(out, "ERRO: Get \"https://" + relay1.HostPort()) +
                Count(out, "ERRO: Get \"https://" + relay2.HostPort()),
            no_turn)
      << "every failure at a relay is one of a probe that found no turn";
  EXPECT_EQ(Count(out, "timed out"), 0u);

  const std::string metrics = Http(op, "GET", "/metrics").body;
  EXPECT_NE(metrics.find(R"(server="web",kind="relay",result="queue_timeout"})"), std::string::npos)
      << metrics;
}

}  // namespace
