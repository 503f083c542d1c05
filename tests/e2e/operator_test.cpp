// The operator listener of a running agent: health, readiness with its reasons in both roles,
// and metrics that a real Prometheus parser (the Python client's) reads; the API port keeps
// exactly its own routes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/redis_server.h"
#include "vantad/ops/status_page.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using namespace std::chrono_literals;

e2e::HttpReply Await(uint16_t port, const std::string& target, int status,
                     std::chrono::milliseconds limit = 20s) {
  e2e::HttpReply r;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    r = Http(port, "GET", target, {}, 1s);
    if (r.status == status) return r;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

TEST(AgentOperator, HealthReadinessAndMetrics) {
  const uint16_t api = TestPort(91), op = TestPort(92), op_client = TestPort(93);
  Agent a;
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  ASSERT_TRUE(a.StartServing(api)) << a.Output();
  auto r = Await(op, "/healthz", 200);
  EXPECT_EQ(r.body, "ok\n");
  r = Await(op, "/readyz", 200);
  EXPECT_EQ(r.body, "{\"ready\":true}\n");
  EXPECT_EQ(Http(api, "GET", "/healthz").status, 404);  // the API keeps its own routes

  // A client whose configuration cannot be fetched (the endpoints do not resolve here).
  Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "77"}});
  r = Await(op, "/readyz", 503);
  EXPECT_EQ(r.body, "{\"ready\":false,\"reason\":\"no configuration fetched yet\"}\n");

  // Once that refresh is over its duration is in the histogram.
  for (int i = 0; i < 100; ++i) {
    r = Http(op, "GET", "/metrics");
    if (r.body.find("vantad_refresh_duration_seconds_count 1") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("vantad_refresh_duration_seconds_bucket{le=\"+Inf\"} 1"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u);
  EXPECT_NE(
      r.body.find(
          "vantad_http_requests_total{route=\"/zebdevs/DevicesConInfo.QORT\",status=\"200\"} "),
      std::string::npos)
      << r.body;
  // The Python client's parser reads every family; a few must be there.
  std::ofstream(a.Root() + "/metrics.txt") << r.body;
  const std::string py = testsupport::Shell(
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as f\n"
      "names = sorted(m.name for m in f(open(sys.argv[1]).read()))\n"
      "print(\" \".join(names))' " +
      a.Root() + "/metrics.txt 2>&1");
  for (const char* family : {"vantad_http_requests", "vantad_refreshes", "vantad_process_threads",
                             "vantad_process_resident_memory_bytes", "vantad_process_open_files",
                             "vantad_devices", "vantad_connection_records"})
    EXPECT_NE(py.find(family), std::string::npos) << family << ": " << py;

  // Odd and heavy use of the operator listener leaves the API alone: a huge query string,
  // unknown parameters, and many pages polling at once.
  EXPECT_EQ(Http(op, "GET", "/readyz?x=" + std::string(6000, 'a') + "&y=1&y=2").status, 503);
  {
    std::vector<std::thread> pollers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 32; ++i)
      pollers.emplace_back([&] {
        for (int k = 0; k < 20; ++k) ok += Http(op, "GET", "/status.json").status == 200;
      });
    EXPECT_EQ(Http(api, "GET", "/zebdevs/DevicesConInfos.QORT").status, 200);
    for (auto& t : pollers) t.join();
    EXPECT_EQ(ok.load(), 32 * 20);
  }

  // A second copy of the installation stays a client of the first: not ready.
  Agent b;
  b.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op_client));
  b.Start({"-port", std::to_string(api)});
  r = Await(op_client, "/readyz", 503);
  EXPECT_EQ(r.body, "{\"ready\":false,\"reason\":\"client role\"}\n") << b.Output();
  EXPECT_EQ(Await(op_client, "/healthz", 200).status, 200);
}

// The status page goes out byte for byte as the build embedded it, with its policy headers.
TEST(AgentOperator, ServesTheEmbeddedStatusPage) {
  const uint16_t api = TestPort(240), op = TestPort(241);
  Agent a;
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  ASSERT_TRUE(a.StartServing(api)) << a.Output();
  const auto r = Await(op, "/", 200);
  EXPECT_EQ(r.body, std::string(StatusPageHtml()));
  EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.count("content-security-policy"), 1u);
}

// Every reply of the API is counted, the router's own answers included (paths no route has
// under one label, so the series stay bounded), and store reads of a record that is not
// there are misses, not errors.
TEST(AgentOperator, MetricsCountEveryReplyAndStoreReads) {
  testsupport::RedisServer redis(16801);
  ASSERT_TRUE(redis.Start());
  const uint16_t api = TestPort(155), op = TestPort(156);
  Agent a;
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.AddSetting("redis_address = " + redis.Address());
  ASSERT_TRUE(a.StartServing(api)) << a.Output();
  EXPECT_EQ(Http(api, "GET", "/nope").status, 404);
  EXPECT_EQ(Http(api, "GET", "/nope/either").status, 404);
  EXPECT_EQ(Http(api, "POST", "/zebdevs/DevicesFound.QORT").status, 405);
  EXPECT_EQ(Http(api, "GET", "/zebdevs/DevicesConInfos.QORT/").status, 301);
  EXPECT_EQ(Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "31"}}).status, 200);
  const std::string want[] = {
      R"(vantad_http_requests_total{route="other",status="404"} 2)",
      R"(vantad_http_requests_total{route="/zebdevs/DevicesFound.QORT",status="405"} 1)",
      R"(vantad_http_requests_total{route="/zebdevs/DevicesConInfos.QORT",status="301"} 1)",
      R"(vantad_http_requests_total{route="/zebdevs/DevicesConInfo.QORT",status="200"} 1)",
      R"(vantad_store_operations_total{store="redis",op="read",result="miss"} 1)",
      R"(vantad_store_operations_total{store="sqlite",op="read",result="miss"} 1)",
  };
  e2e::HttpReply r;
  for (int i = 0; i < 50; ++i) {
    r = Http(op, "GET", "/metrics");
    bool all = true;
    for (const auto& w : want) all = all && r.body.find(w + "\n") != std::string::npos;
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& w : want) EXPECT_NE(r.body.find(w + "\n"), std::string::npos) << w;
  // Error series are there from the start, at zero; none has counted.
  EXPECT_NE(r.body.find("result=\"error\"} 0\n"), std::string::npos) << r.body;
  EXPECT_FALSE(std::regex_search(r.body, std::regex("result=\"error\"\\} [1-9]"))) << r.body;
  EXPECT_EQ(r.body.find("/nope"), std::string::npos);
}

// A page whose DNS name was rebound to this machine reaches the operator listener under its own
// name: every route refuses it, while the page keeps working at the listener's own address and
// under a configured name. The API answers whatever the Host, and any form of target.
TEST(AgentOperator, AnswersOnlyUnderItsOwnNames) {
  const uint16_t api = TestPort(221), op = TestPort(222);
  Agent a;
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.AddSetting("operator_allowed_hosts = ops.site.example");
  ASSERT_TRUE(a.StartServing(api)) << a.Output();
  ASSERT_EQ(Await(op, "/healthz", 200).status, 200);
  const std::string port = std::to_string(op);
  const struct {
    const char* method;
    const char* target;
  } routes[] = {{"GET", "/"},       {"GET", "/status.json"}, {"GET", "/clients"},
                {"GET", "/events"}, {"GET", "/metrics"},     {"GET", "/clients/77"},
                {"POST", "/scan"},  {"GET", "/readyz"}};
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    for (const std::string& host :
         std::vector<std::string>{"rebind.attacker.example:" + port, "rebind.attacker.example"}) {
      // The scan route's own header too: only the Host is wrong.
      const auto refused = Http(op, r.method, r.target, {{"Host", host}, {"X-Vantad-Scan", "1"}});
      EXPECT_EQ(refused.status, 403) << host;
      EXPECT_EQ(refused.body, "403 host not allowed: add it to operator_allowed_hosts\n");
    }
    for (const std::string& host : std::vector<std::string>{
             "127.0.0.1:" + port, "localhost:" + port, "[::1]", "ops.site.example:" + port}) {
      const auto served = Http(op, r.method, r.target, {{"Host", host}, {"X-Vantad-Scan", "1"}});
      EXPECT_NE(served.status, 403) << host << ": " << served.body;
      EXPECT_NE(served.status, 0) << host;
    }
  }
  EXPECT_EQ(Http(api, "GET", "/zebdevs/DevicesConInfos.QORT", {{"Host", "rebind.attacker.example"}})
                .status,
            200);
  // An absolute-form target is answered as its path and query, not redirected to "/http:/...".
  auto absolute =
      Http(api, "GET",
           "http://127.0.0.1:" + std::to_string(api) + "/zebdevs/DevicesConInfo.QORT?clienteid=1");
  EXPECT_EQ(absolute.status, 200) << absolute.headers["location"];
  EXPECT_NE(absolute.body.find("\"id\":1,"), std::string::npos) << absolute.body;
}

// A service manager's notify socket at `path`: bound, or -1.
int NotifySocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Every datagram waiting on a notify socket, without blocking.
std::string DrainNotify(int fd) {
  std::string all;
  char buf[512];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    all.append(buf, static_cast<size_t>(n)).push_back('\n');
  return all;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Another program holds the API port: the agent says so once (log line, the service manager's
// status, /readyz's reason), keeps trying, and serves within 15 s of the port being freed.
TEST(AgentOperator, ApiPortTakenIsSaidAndTriedAgainUntilFree) {
  const uint16_t api = TestPort(94), op = TestPort(95);
  auto holder = std::make_unique<boost::asio::io_context>();
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
      *holder, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), api));
  // Not inherited by the agent (Asio opens it without close-on-exec): freeing it must free it.
  ASSERT_EQ(fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC), 0);
  Agent a;
  const std::string path = a.Root() + "/notify.sock";
  const int fd = NotifySocket(path);
  ASSERT_GE(fd, 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.Start({"-port", std::to_string(api)});
  unsetenv("NOTIFY_SOCKET");

  const std::string said = "API: cannot listen on :" + std::to_string(api) + ": ";
  ASSERT_TRUE(a.WaitOutput(said, 20s)) << a.Output();
  e2e::HttpReply r;
  for (int i = 0; i < 100; ++i) {
    r = Http(op, "GET", "/readyz", {}, 1s);
    if (r.body.find("could not be bound") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"ready\":false,\"reason\":\"API port could not be bound\"}\n") << a.Output();
  std::string notes = DrainNotify(fd);
  EXPECT_NE(notes.find("STATUS=" + said), std::string::npos) << notes;
  EXPECT_NE(notes.find("; trying again every 5 s"), std::string::npos) << notes;
  // Two retries go by while the port is still held: said once only.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(Count(a.Output(), said), 1u) << a.Output();
  EXPECT_NE(a.Output().find(said), std::string::npos);

  acceptor.reset();
  EXPECT_TRUE(a.WaitServing(api, 15s)) << a.Output();
  EXPECT_EQ(Http(api, "GET", "/zebdevs/DevicesFound.QORT").status, 200);
  r = Http(op, "GET", "/readyz", {}, 1s);
  EXPECT_EQ(r.body.find("could not be bound"), std::string::npos) << r.body;
  notes += DrainNotify(fd);
  EXPECT_NE(notes.find("STATUS=\n"), std::string::npos) << notes;  // the status cleared
  close(fd);
}

// api_address narrows the API to one address: another loopback address gets no answer there,
// and the agent's own check for a serving instance asks at that address (it takes the server
// role, and a second copy finds it and stays a client).
TEST(AgentOperator, ApiAddressNarrowsTheListener) {
  const uint16_t api = TestPort(170);
  Agent a;
  a.AddSetting("api_address = 127.0.0.2");
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(TestPort(171)));
  a.Start({"-port", std::to_string(api)});
  const auto connects = [](const char* address, uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    close(s);
    return ok;
  };
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = connects("127.0.0.2", api);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << a.Output();
  EXPECT_FALSE(connects("127.0.0.1", api));

  Agent b;
  b.AddSetting("api_address = 127.0.0.2");
  b.AddSetting("operator_address = 127.0.0.1:" + std::to_string(TestPort(172)));
  b.Start({"-port", std::to_string(api)});
  EXPECT_TRUE(b.WaitOutput("Webserver running", 20s)) << b.Output();
}

}  // namespace

namespace {

// The real agent under a service manager's notify socket: READY=1 once its role is decided,
// then WATCHDOG=1 keep-alives at half the watchdog period.
TEST(AgentOperator, NotifiesReadyAndFeedsTheWatchdog) {
  Agent a;
  const std::string path = a.Root() + "/notify.sock";
  const int fd = NotifySocket(path);
  ASSERT_GE(fd, 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(TestPort(96)));
  a.Start({"-port", std::to_string(TestPort(97))});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  int ready = 0, watchdog = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && (ready == 0 || watchdog < 3)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    const std::string msg(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ready += msg.find("READY=1") != std::string::npos;
    watchdog += msg.find("WATCHDOG=1") != std::string::npos;
  }
  close(fd);
  EXPECT_EQ(ready, 1) << a.Output();
  EXPECT_GE(watchdog, 3);
}

}  // namespace
