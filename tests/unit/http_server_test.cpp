// The HTTP server and the GET client over real loopback sockets: connection handling (keep-alive,
// idle connections, hostile input, disconnects, binding) and the client's body, header, redirect
// and failure behaviour. Every blocking socket call here has a time-out.
#include "vantad/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vantad/http/router.h"
#include "vantad/net/http_get.h"

namespace {

namespace http = vhttp::http;
using boost::system::error_code;
using vhttp::Request;
using vhttp::Response;

constexpr int kIoTimeoutSec = 10;

void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSec;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking test client on a plain socket, so the tests control every byte on the wire.
class Conn {
 public:
  explicit Conn(uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    SetTimeouts(fd_);
    int rc;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      sa.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) throw std::runtime_error(std::string("connect failed: ") + strerror(errno));
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Returns false when the peer stopped taking data (reset, or time-out).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response framed by Content-Length; nullopt if the connection ended first.
  std::optional<std::string> ReadResponse() {
    std::size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    header_end += 4;
    std::size_t length = 0;
    const std::string head = Lower(buf_.substr(0, header_end));
    if (const auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
      length = std::stoul(head.substr(p + 17));
    }
    if (!head_only_) {
      while (buf_.size() < header_end + length) {
        if (!Fill()) return std::nullopt;
      }
    } else {
      length = 0;
    }
    std::string out = buf_.substr(0, header_end + length);
    buf_.erase(0, header_end + length);
    return out;
  }

  // Waits for the server to end the connection; false on time-out. Whatever arrived is
  // appended to *rest.
  bool WaitClosed(std::string* rest = nullptr) {
    while (true) {
      char tmp[16384];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
      if (n < 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    if (rest != nullptr) *rest = std::move(buf_);
    return true;
  }

  // Closes with a reset instead of an orderly shutdown.
  void Abort() {
    linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = -1;
  }

  void ExpectHeadOnly(bool on) { head_only_ = on; }
  int Fd() const { return fd_; }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool Fill() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool head_only_ = false;
};

std::string Body(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

const std::string kGetHello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Add("/hello", http::verb::get, [](const Request&, Response& res) {
      res.result(http::status::ok);
      res.body() = "hello";
    });
    router_.Add("/whoami", http::verb::get, [](const Request& req, Response& res) {
      res.result(http::status::ok);
      res.body() = std::string(req["clienteid"]) + "|" + std::string(req[http::field::host]) + "|" +
                   std::string(req[http::field::user_agent]) + "|" + std::string(req.target());
    });
    router_.Add("/echo", http::verb::post, [](const Request& req, Response& res) {
      res.result(http::status::ok);
      res.body() = req.body();
    });
    router_.Add("/throw", http::verb::get,
                [](const Request&, Response&) { throw std::runtime_error("handler failed"); });
    router_.Add("/redirect", http::verb::get, [](const Request&, Response& res) {
      res.result(http::status::found);
      res.set(http::field::location, "/whoami");
    });
    router_.Add("/sub/redirect-relative", http::verb::get, [](const Request&, Response& res) {
      res.result(http::status::see_other);
      res.set(http::field::location, "../whoami?from=rel");
    });
    router_.Add("/redirect-absolute", http::verb::get, [this](const Request&, Response& res) {
      res.result(http::status::temporary_redirect);
      res.set(http::field::location,
              "http://127.0.0.1:" + std::to_string(port_.load()) + "/redirect");
    });
    router_.Add("/loop", http::verb::get, [](const Request&, Response& res) {
      res.result(http::status::moved_permanently);
      res.set(http::field::location, "/loop");
    });
    StartServer("127.0.0.1");
  }

  void StartServer(const std::string& host) {
    server_ = std::make_unique<vhttp::Server>(router_, 2);
    error_code ec;
    ASSERT_TRUE(server_->Listen(host, 0, ec)) << ec.message();
    ASSERT_NE(server_->Port(), 0);
    port_ = server_->Port();
    server_->Start();
  }

  // The server keeps serving fresh connections.
  void ExpectServing() {
    Conn c(port_);
    ASSERT_TRUE(c.Send(kGetHello));
    const auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(Body(*res), "hello");
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_.load()) + path;
  }

  vhttp::Router router_;
  std::unique_ptr<vhttp::Server> server_;
  std::atomic<uint16_t> port_{0};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Conn c(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(kGetHello));
    const auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value()) << "request " << i;
    // Exactly what the handler set, plus the length.
    EXPECT_EQ(*res, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.Send(kGetHello + "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n" + kGetHello));
  const auto a = c.ReadResponse(), b = c.ReadResponse(), d = c.ReadResponse();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(Body(*a), "hello");
  EXPECT_EQ(b->substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(Body(*d), "hello");
}

TEST_F(ServerTest, IdleConnectionsDoNotHoldUpOthers) {
  // Half the idle connections sit between requests, half in the middle of a request header;
  // with two I/O threads, any design that parks a thread on a connection would stall here.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Conn>(port_);
    if (i % 2 == 0) {
      ASSERT_TRUE(c->Send(kGetHello));
      ASSERT_TRUE(c->ReadResponse().has_value());
    } else {
      ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHo"));
    }
    idle.push_back(std::move(c));
  }
  ExpectServing();
  // The waiting connections are still alive and finish their requests.
  for (int i : {0, 1, 198, 199}) {
    if (i % 2 == 1) {
      ASSERT_TRUE(idle[i]->Send("st: t\r\n\r\n"));
    } else {
      ASSERT_TRUE(idle[i]->Send(kGetHello));
    }
    const auto res = idle[i]->ReadResponse();
    ASSERT_TRUE(res.has_value()) << "connection " << i;
    EXPECT_EQ(Body(*res), "hello");
  }
}

// A server with connection limits, over the same router as ServerTest's, with a route that
// answers only when the test lets it (a whole request in hand for as long as the test wants).
struct LimitedServer {
  explicit LimitedServer(vhttp::Limits limits, std::optional<vhttp::HostCheck> hosts = {}) {
    router.Add("/hello", http::verb::get, [](const Request&, Response& res) {
      res.result(http::status::ok);
      res.body() = "hello";
    });
    router.AddDeferred("/hold", http::verb::get,
                       [this](const Request&, Response& res, vhttp::Done done) {
                         res.result(http::status::ok);
                         res.body() = "held";
                         std::lock_guard<std::mutex> g(mu);
                         held.push_back(std::move(done));
                         return false;
                       });
    server = std::make_unique<vhttp::Server>(router, 2, limits, std::move(hosts));
    error_code ec;
    if (server->Listen("127.0.0.1", 0, ec)) server->Start();
    port = server->Port();
  }
  ~LimitedServer() {
    Release();
    server.reset();
  }
  size_t Held() {
    std::lock_guard<std::mutex> g(mu);
    return held.size();
  }
  void Release() {
    std::vector<vhttp::Done> all;
    {
      std::lock_guard<std::mutex> g(mu);
      all.swap(held);
    }
    for (auto& done : all) done();
  }
  vhttp::Router router;
  std::unique_ptr<vhttp::Server> server;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<vhttp::Done> held;
};

// true when the server has closed the connection (an orderly end or a reset is waiting).
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ServerLimits, AFloodOfIdleConnectionsNeverHoldsUpRequests) {
  vhttp::Limits limits;
  limits.max_connections = 128;
  limits.header_timeout = std::chrono::seconds(10);
  limits.idle_timeout = std::chrono::seconds(120);
  rlimit fds{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &fds), 0);
  fds.rlim_cur = std::max<rlim_t>(fds.rlim_cur, std::min<rlim_t>(fds.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fds), 0);
  ASSERT_GE(fds.rlim_cur, 1200u);
  LimitedServer s(limits);
  ASSERT_NE(s.port, 0);
  // A program of the suite: requests one after another on a kept-alive connection.
  Conn steady(s.port);
  ASSERT_TRUE(steady.Send(kGetHello));
  ASSERT_TRUE(steady.ReadResponse().has_value());

  // Idle connections from one host, far more than the cap, opened while requests go on.
  std::atomic<bool> flooding{true};
  std::vector<std::unique_ptr<Conn>> flood;
  std::thread attacker([&] {
    for (int i = 0; i < 1000; ++i) flood.push_back(std::make_unique<Conn>(s.port));
    flooding = false;
  });
  // Meanwhile the program of the suite goes on back to back, and others open fresh connections.
  std::atomic<int> answered{0}, rounds{0};
  std::thread program([&] {
    // On past the flood's end, while the server still takes its last connections.
    auto until = std::chrono::steady_clock::time_point::max();
    while (rounds < 50 || std::chrono::steady_clock::now() < until) {
      if (!flooding && until == std::chrono::steady_clock::time_point::max())
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      ++rounds;
      if (steady.Send(kGetHello) && steady.ReadResponse().has_value()) ++answered;
    }
  });
  int fresh_answered = 0, fresh_rounds = 0;
  while (flooding || fresh_rounds < 50) {
    ++fresh_rounds;
    Conn fresh(s.port);
    if (fresh.Send(kGetHello)) {
      const auto res = fresh.ReadResponse();
      if (res && Body(*res) == "hello") ++fresh_answered;
    }
  }
  program.join();
  attacker.join();
  EXPECT_EQ(answered.load(), rounds.load());
  EXPECT_EQ(fresh_answered, fresh_rounds);

  // The server holds no more than its cap: the oldest idle ones went first.
  size_t closed = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& c : flood) closed += ClosedByServer(c->Fd()) ? 1 : 0;
  EXPECT_GE(closed, flood.size() - limits.max_connections);
  EXPECT_TRUE(ClosedByServer(flood.front()->Fd()));
}

// (Before connections whose request had begun could be closed for a newer one, a connection at
// the cap with every request merely begun was itself refused; now only whole requests in hand
// make the server refuse, and the next test shows what a request begun gives way to.)
TEST(ServerLimits, AtTheCapWithEveryRequestInHandTheNewOneIsClosedAtOnce) {
  vhttp::Limits limits;
  limits.max_connections = 4;
  LimitedServer s(limits);
  ASSERT_NE(s.port, 0);
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(busy.back()->Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (int i = 0; i < 200 && s.Held() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.Held(), 4u);
  Conn late(s.port);
  std::string rest = "x";
  ASSERT_TRUE(late.WaitClosed(&rest));
  EXPECT_EQ(rest, "");  // closed without a reply
  // Those in hand were not touched and get their answers.
  s.Release();
  for (auto& c : busy) {
    const auto res = c->ReadResponse();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(Body(*res), "held");
  }
}

// Slow headers at the cap (a slowloris from the LAN) cannot keep out a client of this machine:
// the request that began longest ago is closed for it, and the others go on.
TEST(ServerLimits, AtTheCapTheOldestIncompleteRequestMakesWay) {
  vhttp::Limits limits;
  limits.max_connections = 4;
  limits.header_timeout = std::chrono::seconds(10);
  LimitedServer s(limits);
  ASSERT_NE(s.port, 0);
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(slow.back()->Send("GET /hello HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the first is the oldest
  }
  Conn fresh(s.port);
  ASSERT_TRUE(fresh.Send(kGetHello));
  const auto res = fresh.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Body(*res), "hello");
  std::string rest = "x";
  ASSERT_TRUE(slow[0]->WaitClosed(&rest));
  EXPECT_EQ(rest, "");
  for (size_t i = 1; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i]->Send("st: t\r\n\r\n"));
    const auto done = slow[i]->ReadResponse();
    ASSERT_TRUE(done.has_value()) << "connection " << i;
    EXPECT_EQ(Body(*done), "hello");
  }
}

// A request has its own time from its first byte, apart from the time a new connection has
// to bring its first request: a header sent slowly is cut then, while a connection that has
// not begun a request waits out the longer time.
TEST(ServerLimits, IncompleteRequestsAreClosedTheirTimeAfterTheFirstByte) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  vhttp::Limits limits;
  limits.header_timeout = std::chrono::seconds(5);
  limits.request_timeout = milliseconds(400);
  limits.idle_timeout = std::chrono::seconds(5);
  LimitedServer s(limits);
  ASSERT_NE(s.port, 0);
  Conn quiet(s.port), slow(s.port), kept(s.port);
  ASSERT_TRUE(kept.Send(kGetHello));
  ASSERT_TRUE(kept.ReadResponse().has_value());
  ASSERT_TRUE(kept.Send("GET /hello HTTP/1.1\r\nHost: t\r\n"));  // and no more
  const auto kept_begun = Clock::now();
  std::this_thread::sleep_for(milliseconds(300));
  // Its first byte well after the accept: its time is counted from that byte.
  const auto slow_begun = Clock::now();
  bool cut = false;
  for (char ch : std::string("GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(60, 'a'))) {
    if (!slow.Send(std::string(1, ch)) || ClosedByServer(slow.Fd())) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_GE(Clock::now() - slow_begun, milliseconds(350));
  EXPECT_LT(Clock::now() - slow_begun, milliseconds(1400));
  EXPECT_TRUE(kept.WaitClosed());
  EXPECT_GE(Clock::now() - kept_begun, milliseconds(350));
  // The quiet one has had no request yet: it is still there, and is answered.
  EXPECT_FALSE(ClosedByServer(quiet.Fd()));
  ASSERT_TRUE(quiet.Send(kGetHello));
  const auto res = quiet.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Body(*res), "hello");
}

// A listener with a Host check answers under its own names only; a rebound DNS name gets 403
// and its text, on a connection that goes on.
TEST(ServerHostCheck, RefusesOtherNamesAndAnswersItsOwn) {
  vhttp::HostCheck hosts;
  hosts.allowed.names = {"ops.site.example"};
  hosts.refusal = "403 host not allowed\n";
  LimitedServer s({}, hosts);
  ASSERT_NE(s.port, 0);
  const std::string port = std::to_string(s.port);
  struct Case {
    std::string head;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: rebind.attacker.example:" + port, "403",
       "403 host not allowed\n"},
      {"GET /hello HTTP/1.1\r\nHost: 127.0.0.2:" + port, "403", "403 host not allowed\n"},
      {"GET /nothing HTTP/1.1\r\nHost: rebind.attacker.example", "403", "403 host not allowed\n"},
      {"GET http://rebind.attacker.example/hello HTTP/1.1\r\nHost: 127.0.0.1", "403",
       "403 host not allowed\n"},  // the target's authority stands for the Host
      {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + port, "200", "hello"},
      {"GET /hello HTTP/1.1\r\nHost: localhost:" + port, "200", "hello"},
      {"GET /hello HTTP/1.1\r\nHost: ops.site.example", "200", "hello"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive", "200", "hello"},
  };
  Conn c(s.port);
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Send(k.head + "\r\n\r\n"));
    const auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value()) << k.head;
    EXPECT_EQ(res->substr(9, 3), k.status) << k.head;
    EXPECT_EQ(Body(*res), k.body) << k.head;
  }
}

TEST(ServerLimits, SlowAndIdleConnectionsAreClosed) {
  using std::chrono::milliseconds;
  vhttp::Limits limits;
  limits.header_timeout = milliseconds(400);
  limits.idle_timeout = milliseconds(1500);
  LimitedServer s(limits);
  ASSERT_NE(s.port, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
  };
  Conn never_used(s.port), slow(s.port), kept(s.port);
  ASSERT_TRUE(kept.Send(kGetHello));
  ASSERT_TRUE(kept.ReadResponse().has_value());
  // A header sent a byte at a time never completes within its time.
  bool slow_cut = false;
  for (char ch : std::string("GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa")) {
    if (!slow.Send(std::string(1, ch)) || ClosedByServer(slow.Fd())) {
      slow_cut = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(slow_cut);
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(never_used.WaitClosed());
  EXPECT_LT(since(), milliseconds(1500));
  // The kept-alive connection waits longer than the time to read a header...
  EXPECT_FALSE(ClosedByServer(kept.Fd()));
  ASSERT_TRUE(kept.Send(kGetHello));
  ASSERT_TRUE(kept.ReadResponse().has_value());
  // ...and is closed once it has sat idle for its own limit.
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, milliseconds(1000));
}

TEST_F(ServerTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also carries UBSan, whose vptr check opens a pipe to probe memory; with
  // no descriptor left it reports a false "invalid vptr" and aborts.
  GTEST_SKIP() << "needs a build without UBSan";
#endif
  // Restores the descriptor limit and frees the hoard whichever way the test ends.
  struct Hoard {
    rlimit saved{};
    std::vector<int> fds;
    ~Hoard() {
      Release();
      setrlimit(RLIMIT_NOFILE, &saved);
    }
    void Release() {
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
  } hoard;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &hoard.saved), 0);
  rlimit low = hoard.saved;
  low.rlim_cur = std::min<rlim_t>(hoard.saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Take every descriptor but one, which the client then uses; the server's accept fails.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) hoard.fds.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(hoard.fds.empty());
  ::close(hoard.fds.back());
  hoard.fds.pop_back();
  std::optional<Conn> c;
  c.emplace(port_);
  const bool sent = c->Send(kGetHello);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let accept fail a few times
  hoard.Release();
  ASSERT_TRUE(sent);
  const auto res = c->ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Body(*res), "hello");
  ExpectServing();
}

TEST_F(ServerTest, ConcurrentClientsGetTheirOwnAnswers) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([this, t, &wrong] {
      uHttp client;
      for (int i = 0; i < 25; ++i) {
        client.ClienteId = t * 1000 + i;
        const std::string body = client.DoGet(Url("/whoami"));
        if (body.substr(0, body.find('|')) != std::to_string(client.ClienteId)) ++wrong;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

struct BadInput {
  const char* name;
  std::string bytes;
  const char* status_line;  // the answer before the close
};

class ServerBadInput : public ServerTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ServerBadInput, ClosesOnlyThatConnection) {
  Conn bystander(port_);
  ASSERT_TRUE(bystander.Send(kGetHello));
  ASSERT_TRUE(bystander.ReadResponse().has_value());

  Conn bad(port_);
  bad.Send(GetParam().bytes);  // the server may stop reading before everything is sent
  std::string answer;
  ASSERT_TRUE(bad.WaitClosed(&answer)) << "server kept the connection open";
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().status_line);

  ASSERT_TRUE(bystander.Send(kGetHello));
  const auto res = bystander.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Body(*res), "hello");
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerBadInput,
    ::testing::Values(
        BadInput{"TlsHello", "\x16\x03\x01 hello", "HTTP/1.1 400 Bad Request"},
        BadInput{"NotHttp", "HELLO WORLD\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        BadInput{
            "HugeHeader",
            "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
        // Request smuggling's tools: framing other than "chunked" alone, and lines
        // that Beast would join into the field before them.
        BadInput{"ChunkedThenIdentity",
                 "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, "
                 "identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"IdentityCoding",
                 "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
                 "identity\r\n\r\nhello",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"GzipThenChunked",
                 "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, "
                 "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"TwoTransferEncodings",
                 "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
                 "gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"ChunkedAndLength",
                 "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: "
                 "5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"FoldedWithSpace", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"FoldedWithTab", "GET /hello HTTP/1.1\r\nX-A: one\r\n\ttwo\r\nHost: t\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"FoldedTransferEncoding",
                 "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n "
                 "chunked\r\n\r\n0\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"TwoHosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"AbsoluteFormWithUser", "GET http://u@h/hello HTTP/1.1\r\nHost: h\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"},
        BadInput{"HugeBody",
                 "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n" +
                     std::string(256 * 1024, 'b'),
                 "HTTP/1.1 413 Payload Too Large"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

struct GoodInput {
  const char* name;
  std::string bytes;
  std::string body;  // of a 200 answer
};

class ServerRequestForms : public ServerTest, public ::testing::WithParamInterface<GoodInput> {};

// What is served as it would be in its usual form: an absolute-form target as its path and
// query (its authority as the Host), a chunked body, a request without a Host; each followed on
// the same connection by a plain request, so no byte of it was left over.
TEST_P(ServerRequestForms, AreAnsweredAsTheirUsualForm) {
  Conn c(port_);
  ASSERT_TRUE(c.Send(GetParam().bytes));
  const auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->substr(8, 4), " 200") << *res;
  EXPECT_EQ(Body(*res), GetParam().body);
  ASSERT_TRUE(c.Send(kGetHello));
  const auto next = c.ReadResponse();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Body(*next), "hello");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerRequestForms,
    ::testing::Values(
        GoodInput{"AbsoluteForm",
                  "GET http://host:9101/whoami?clienteid=1 HTTP/1.1\r\nHost: other\r\n\r\n",
                  "|host:9101||/whoami?clienteid=1"},
        GoodInput{"AbsoluteFormUpperScheme", "GET HTTP://h/whoami HTTP/1.1\r\nHost: h\r\n\r\n",
                  "|h||/whoami"},
        GoodInput{"AbsoluteFormHttps", "GET https://[::1]:8443/whoami HTTP/1.1\r\nHost: x\r\n\r\n",
                  "|[::1]:8443||/whoami"},
        GoodInput{"AbsoluteFormHeadersKept",
                  "GET http://h:1/whoami?a=b HTTP/1.1\r\nclienteid: 9\r\nHost: h:1\r\n\r\n",
                  "9|h:1||/whoami?a=b"},
        GoodInput{"Chunked",
                  "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
                  "hello"},
        GoodInput{"ChunkedAnyCase",
                  "POST /echo HTTP/1.1\r\nHost: t\r\ntransfer-encoding:  Chunked \r\n\r\n"
                  "2\r\nok\r\n0\r\n\r\n",
                  "ok"},
        GoodInput{"Http10WithoutHost", "GET /whoami HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  "|||/whoami"},
        // Programs of the suite have always been answered without one.
        GoodInput{"Http11WithoutHost", "GET /whoami HTTP/1.1\r\n\r\n", "|||/whoami"}),
    [](const ::testing::TestParamInfo<GoodInput>& info) { return std::string(info.param.name); });

TEST_F(ServerTest, AbruptDisconnectsEndOnlyThoseConnections) {
  Conn bystander(port_);
  for (int i = 0; i < 20; ++i) {
    {
      Conn c(port_);
      ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost:"));
      c.Abort();
    }
    {
      Conn c(port_);
      ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
    }  // orderly close in the middle of the body
    {
      Conn c(port_);
      ASSERT_TRUE(c.Send(kGetHello));
      c.Abort();  // gone before the answer is written
    }
  }
  ASSERT_TRUE(bystander.Send(kGetHello));
  const auto res = bystander.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Body(*res), "hello");
  ExpectServing();
}

TEST_F(ServerTest, ConnectionPersistenceFollowsTheRequest) {
  {
    Conn c(port_);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    std::string all;
    ASSERT_TRUE(c.WaitClosed(&all));
    EXPECT_EQ(all, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }
  {
    Conn c(port_);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string all;
    ASSERT_TRUE(c.WaitClosed(&all));
    EXPECT_EQ(Body(all), "hello");
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  }
  {
    Conn c(port_);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      const auto res = c.ReadResponse();
      ASSERT_TRUE(res.has_value()) << "request " << i;
      EXPECT_EQ(res->substr(0, 15), "HTTP/1.0 200 OK");
      EXPECT_EQ(Body(*res), "hello");
    }
  }
}

TEST_F(ServerTest, HandlerExceptionIsAnswered500) {
  Conn c(port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(c.Send(kGetHello));  // the connection survives
  const auto next = c.ReadResponse();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Body(*next), "hello");
}

TEST_F(ServerTest, HeadAnswerHasNoBody) {
  Conn c(port_);
  c.ExpectHeadOnly(true);
  ASSERT_TRUE(c.Send("HEAD /nothing HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto head = c.ReadResponse();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(Body(*head), "");
  c.ExpectHeadOnly(false);
  // Had a body been written, it would be read here in place of the next answer.
  ASSERT_TRUE(c.Send(kGetHello));
  const auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(ServerTest, BodyAfterExpectContinue) {
  Conn c(port_);
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = c.ReadResponse();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("payload"));
  const auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Body(*res), "payload");
}

struct BindCase {
  const char* name;
  const char* first;
  const char* second;
};

class ServerBind : public ::testing::TestWithParam<BindCase> {};

TEST_P(ServerBind, SecondListenerOnThePortFails) {
  vhttp::Router router;
  vhttp::Server first(router, 1);
  error_code ec;
  ASSERT_TRUE(first.Listen(GetParam().first, 0, ec)) << ec.message();
  vhttp::Server second(router, 1);
  EXPECT_FALSE(second.Listen(GetParam().second, first.Port(), ec));
  EXPECT_EQ(ec, boost::asio::error::address_in_use) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(Table, ServerBind,
                         ::testing::Values(BindCase{"SameAddress", "127.0.0.1", "127.0.0.1"},
                                           BindCase{"AnyThenLoopback", "", "127.0.0.1"},
                                           BindCase{"AnyThenAny", "", ""},
                                           BindCase{"LoopbackThenAny", "127.0.0.1", ""},
                                           BindCase{"V6ThenAny", "::1", ""}),
                         [](const ::testing::TestParamInfo<BindCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ServerListen, EveryAddressMeansBothFamilies) {
  vhttp::Router router;
  router.Add("/", http::verb::get, [](const Request&, Response& res) { res.body() = "root"; });
  vhttp::Server server(router, 1);
  error_code ec;
  ASSERT_TRUE(server.Listen("", 0, ec)) << ec.message();
  server.Start();
  for (bool v6 : {false, true}) {
    Conn c(server.Port(), v6);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value()) << (v6 ? "IPv6" : "IPv4");
    EXPECT_EQ(Body(*res), "root");
  }
}

TEST(ServerListen, NamesAreResolved) {
  vhttp::Router router;
  router.Add("/", http::verb::get, [](const Request&, Response& res) { res.body() = "root"; });
  vhttp::Server server(router, 1);
  error_code ec;
  ASSERT_TRUE(server.Listen("localhost", 0, ec)) << ec.message();
  server.Start();
  uHttp client;
  EXPECT_EQ(client.DoGet("http://localhost:" + std::to_string(server.Port()) + "/"), "root");

  vhttp::Server unknown(router, 1);
  EXPECT_FALSE(unknown.Listen("no-such-host.invalid", 0, ec));
  EXPECT_TRUE(ec);
}

// ----- The GET client -----

TEST_F(ServerTest, DoGetReturnsTheBodyWhateverTheStatus) {
  uHttp client;
  EXPECT_EQ(client.DoGet(Url("/hello")), "hello");
  EXPECT_EQ(client.DoGet(Url("/nothing")), "404 page not found\n");
  EXPECT_EQ(client.DoGet(Url("/throw")), "");
  // Query kept, and characters that may not go raw on the wire are escaped.
  EXPECT_EQ(client.DoGet(Url("/whoami?a=1&b=x y#frag")),
            "0|127.0.0.1:" + std::to_string(port_.load()) + "|vantad|/whoami?a=1&b=x%20y");
}

TEST_F(ServerTest, DoGetSendsClienteIdAndKeepsItAcrossRedirects) {
  uHttp client;
  client.ClienteId = 987654321012;
  const std::string who =
      "987654321012|127.0.0.1:" + std::to_string(port_.load()) + "|vantad|/whoami";
  EXPECT_EQ(client.DoGet(Url("/whoami")), who);
  EXPECT_EQ(client.DoGet(Url("/redirect")), who);
  EXPECT_EQ(client.DoGet(Url("/redirect-absolute")), who);  // two hops
  EXPECT_EQ(client.DoGet(Url("/sub/redirect-relative")), who + "?from=rel");
  // The router's own trailing-slash redirect.
  EXPECT_EQ(client.DoGet(Url("/whoami/")), who);
  EXPECT_EQ(client.DoGet(Url("/loop")), "");  // gives up after ten hops
}

TEST_F(ServerTest, DoGetOverIpv6Literal) {
  StartServer("::1");
  uHttp client;
  EXPECT_EQ(client.DoGet("http://[::1]:" + std::to_string(port_.load()) + "/hello"), "hello");
}

// Listens on 127.0.0.1 and answers one connection with fixed bytes, then closes it. Built with
// accept=false it never accepts: the kernel completes the handshake, nobody ever answers.
class CannedServer {
 public:
  explicit CannedServer(std::string response, bool accept = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("canned server: listen failed");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (accept) thread_ = std::thread([this, r = std::move(response)] { Serve(r); });
  }
  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // The request as received; only valid after the client call returned.
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve(const std::string& response) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutSec * 1000) != 1) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SetTimeouts(c);
    char tmp[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      request_.append(tmp, static_cast<std::size_t>(n));
    }
    ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Wait for the client to hang up so the close cannot reset unread response bytes.
    while (::recv(c, tmp, sizeof tmp, 0) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

struct CannedCase {
  const char* name;
  std::string response;
  std::string body;
};

class DoGetCanned : public ::testing::TestWithParam<CannedCase> {};

TEST_P(DoGetCanned, ReadsTheBody) {
  CannedServer server(GetParam().response);
  uHttp client;
  client.ClienteId = 7;
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(client.DoGet("http://127.0.0.1:" + port + "/path?q=1"), GetParam().body);
  const std::string req = server.Request();
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /path?q=1 HTTP/1.1");
  EXPECT_NE(req.find("\r\nclienteid: 7\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: vantad\r\n"), std::string::npos) << req;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DoGetCanned,
    ::testing::Values(
        CannedCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        CannedCase{"Chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                   "hello world"},
        CannedCase{"UntilClose", "HTTP/1.0 200 OK\r\n\r\nuntil close", "until close"},
        CannedCase{"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", "partial"},
        CannedCase{"ChunkedCutShort",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n9\r\nmo",
                   "somemo"},
        CannedCase{"ServerError", "HTTP/1.1 500 Internal\r\nContent-Length: 4\r\n\r\noops", "oops"},
        CannedCase{"InterimAnswerSkipped",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal",
                   "real"},
        CannedCase{"RedirectWithoutLocation", "HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nstay",
                   "stay"},
        CannedCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", ""}, CannedCase{"NoAnswer", "", ""}),
    [](const ::testing::TestParamInfo<CannedCase>& info) { return std::string(info.param.name); });

TEST(DoGet, GivesUpOnASilentServer) {
  CannedServer silent("", /*accept=*/false);
  uHttp client;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.DoGet("http://127.0.0.1:" + std::to_string(silent.Port()) + "/"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(DoGet, FailuresGiveEmptyText) {
  // A port nothing listens on: bind one, then let it go.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  const std::string closed_port = std::to_string(ntohs(sa.sin_port));

  const char* const urls[] = {
      "",
      "::notaurl",
      "127.0.0.1:80/x",
      "http://[::1",
      "http://127.0.0.1:abc/",
      "http://bad host/",
      "http://127.0.0.1/%zz",
      "http://127.0.0.1/\x01",
      "http:///nohost",
      "http://127.0.0.1:99999/",
      "ftp://127.0.0.1/",
      "no-such-host.invalid",
      "http://no-such-host.invalid/",
  };
  uHttp client;
  for (const char* url : urls) {
    EXPECT_EQ(client.DoGet(url), "") << url;
  }
  EXPECT_EQ(client.DoGet("http://127.0.0.1:" + closed_port + "/"), "");
}

TEST_F(ServerTest, DoGetNeverFallsBackFromHttpsToPlainHttp) {
  // A plaintext server is listening; an https URL must not fall back to plain HTTP.
  uHttp client;
  EXPECT_EQ(client.DoGet("https://127.0.0.1:" + std::to_string(port_.load()) + "/hello"), "");
  EXPECT_EQ(client.DoGet("HTTP://127.0.0.1:" + std::to_string(port_.load()) + "/hello"), "hello");
}

// Shared replies: bytes of a cache, and bytes in a file that go out with sendfile (larger than
// any socket buffer, so the send waits for the peer to read), whole and in order on one
// connection, also after a plain reply and with HEAD.
TEST(SharedReplies, GoOutWholeFromMemoryAndFromAFile) {
  signal(SIGPIPE, SIG_IGN);  // as the program does; sendfile is used only then
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const auto file = vhttp::FileBytes::Make(big);
  ASSERT_GE(file->Fd(), 0);
  const auto text = std::make_shared<const std::string>("{\"shared\":true}");
  vhttp::Router router;
  router.Add("/file", http::verb::get, [&](const Request&, Response& res) {
    res.result(http::status::ok);
    res.body().Share(file);
  });
  router.Add("/file", http::verb::head, [&](const Request&, Response& res) {
    res.result(http::status::ok);
    res.body().Share(file);
  });
  router.Add("/text", http::verb::get, [&](const Request&, Response& res) {
    res.result(http::status::ok);
    res.body().Share(text);
  });
  vhttp::Server server(router, 2);
  error_code ec;
  ASSERT_TRUE(server.Listen("127.0.0.1", 0, ec)) << ec.message();
  server.Start();

  Conn c(server.Port());
  for (const char* path : {"/text", "/file", "/text", "/file"}) {
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value()) << path;
    EXPECT_EQ(Body(*res) == big, std::string(path) == "/file") << path;
    if (std::string(path) == "/text") {
      EXPECT_EQ(Body(*res), *text);
    }
  }
  c.ExpectHeadOnly(true);
  ASSERT_TRUE(c.Send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto head = c.ReadResponse();
  ASSERT_TRUE(head.has_value());
  EXPECT_NE(head->find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  EXPECT_EQ(Body(*head), "");
  c.ExpectHeadOnly(false);
  ASSERT_TRUE(c.Send("GET /text HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto after = c.ReadResponse();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Body(*after), *text);

  // A peer that goes away in the middle of a file costs only its connection.
  {
    Conn gone(server.Port());
    ASSERT_TRUE(gone.Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n"));
    gone.Abort();
  }
  Conn next(server.Port());
  ASSERT_TRUE(next.Send("GET /text HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto res = next.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Body(*res), *text);
}

}  // namespace
