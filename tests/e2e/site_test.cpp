// A site of three agents sharing one Redis: each agent in a namespace of its own on a LAN the
// test makes (where the fake cloud site answers), each with a link of its own to the services'
// namespace where the one redis-server listens, so that one agent can be cut off from Redis
// alone. Clients are asked round robin across the agents; the fake configuration service counts
// every fetch, which is where a refresh done twice shows. The same site also runs on a Redis
// made highly available by Sentinel, taken through a failover while lookups go on at a steady
// rate: how long Sentinel and each agent take, and what the lookups saw meanwhile (bench/run
// site prints these figures from the optimised build).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/support/https_server.h"
#include "tests/support/redis_server.h"

namespace {

using e2e::Agent;
using e2e::Lan;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kAgents = 3;
// bench/run site asks for more (SITE_CLIENTS).
const int kClients = [] {
  const char* v = std::getenv("SITE_CLIENTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 24;
}();
constexpr int64_t kFirstClient = 3100;
constexpr auto kPeriod = 3000ms;  // refresh_age_ms and site_lease_ms
constexpr uint16_t kRedisPort = 6390;
const std::string kServices = "10.9.0.100";
// The Sentinel group of the failover: servers from this port on, their Sentinels 10 above.
constexpr uint16_t kGroupBase = 6400;
constexpr const char* kGroupPassword = "site-group-pw-5512";

// The configuration service: every client local, its web server on the services' host; each
// fetch counted with its time.
class Fetches {
 public:
  void Note(int64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    at_[id].push_back(Steady::now());
  }
  std::map<int64_t, std::vector<Steady::time_point>> Since(Steady::time_point from) {
    std::lock_guard<std::mutex> g(mu_);
    std::map<int64_t, std::vector<Steady::time_point>> out;
    for (const auto& [id, times] : at_)
      for (auto t : times)
        if (t >= from) out[id].push_back(t);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::vector<Steady::time_point>> at_;
};

// What the agents answered: the last age_of_data of each client at each agent.
struct Answers {
  std::map<std::pair<int, int64_t>, int64_t> last_ns;
  int backwards = 0, unanswered = 0, asked = 0;
  std::string first_backwards;
};

int64_t AgeNs(const std::string& body) {
  VantaConnectionInfoType rec;
  if (!qjson::Read(body, rec)) return INT64_MIN;
  return rec.AgeOfData.UnixNano();
}

class Site {
 public:
  // With `sentinels`, the site's Redis is a Sentinel group on the services' host (reached over
  // the LAN) instead of one redis-server behind a link of each agent's own.
  explicit Site(bool sentinels = false) : services_(lan_.AddHost(100)) {
    if (sentinels)
      group_ = std::make_unique<testsupport::SentinelGroup>(kGroupBase, kGroupPassword, kServices);
  }
  ~Site() {
    for (auto& a : agents_)
      if (a) a->Stop();
    e2e::EndProcess(redis_);
    std::error_code ec;
    std::filesystem::remove_all(redis_dir_, ec);
  }

  bool Start() {
    if (group_ != nullptr) {
      if (!e2e::InNetns(services_, [this] { return group_->Start(); })) return false;
    } else {
      char tmpl[] = "/tmp/vantad-site-redis-XXXXXX";
      redis_dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
      redis_ = e2e::SpawnQuiet({"nsenter", "-t", std::to_string(services_), "-n", "--",
                                "redis-server", "--port", std::to_string(kRedisPort), "--bind",
                                "0.0.0.0", "--protected-mode", "no", "--save", "", "--appendonly",
                                "no", "--dir", redis_dir_});
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        up = Cli("PING") == "PONG\n";
        if (!up) std::this_thread::sleep_for(50ms);
      }
      if (!up) return false;
    }
    config_.UseCaSignedCertificate(true);
    config_.SetHandler(
        [this](const std::string& target, const std::map<std::string, std::string>&) {
          const int64_t id = std::stoll(target.substr(target.find("clienteid=") + 10));
          fetches_.Note(id);
          return HttpsReply{
              200,
              fmt::format(R"({{"cliente":{{"id":{},"server_type":"local","nome":"site {}",)"
                          R"("webserver_GID":"501","webserverurl":"{}:8444"}}}})",
                          id, id, kServices),
              {},
              150ms};
        });
    web_.SetHandler([](const std::string&, const std::map<std::string, std::string>& h) {
      VantaServerInfoType info;
      const auto it = h.find("clienteid");
      info.Server_clienteid = it == h.end() ? 0 : std::stoll(it->second);
      return HttpsReply{200, qjson::Marshal(info), {}, 0ms};
    });
    if (!e2e::InNetns(services_, [this] { return config_.Start() && web_.Start(); })) return false;
    for (int n = 1; n <= kAgents; ++n) {
      auto a = std::make_unique<Agent>();
      a->WriteFile("var/qort/.data/.license/licinfo.QOR",
                   fmt::format("[licinfo]\nid = {}\nclienteid = 9\n", 7000 + n));
      if (group_ != nullptr) {
        std::string sentinels;
        for (const auto& sa : group_->SentinelAddresses())
          sentinels += (sentinels.empty() ? "" : ", ") + sa;
        a->AddSetting(std::string("redis_password = ") + kGroupPassword);
        a->AddSetting("redis_sentinels = " + sentinels);
        a->AddSetting("redis_master_name = vantad");
      } else {
        a->AddSetting(fmt::format("redis_address = 10.8.{}.1:{}", n, kRedisPort));
      }
      a->AddSetting("site_id = prova");
      a->AddSetting(fmt::format("site_lease_ms = {}", kPeriod.count()));
      a->AddSetting(fmt::format("refresh_age_ms = {}", kPeriod.count()));
      a->AddSetting("tls_ca_file = " + HttpsServer::CaFile());
      a->AddSetting("cloud_config_endpoints = https://" + kServices + ":8443");
      a->AddSetting("cloud_config_timeout_ms = 3000");
      for (const char* k : {"webserver_proxy_hosts", "webserver_cloud_hosts", "pelto_proxy_hosts"})
        a->AddSetting(std::string(k) + " = " + kServices + ":9");
      lan_.StartAgent(*a, n, {"-port", std::to_string(kPort)}, [this, n](pid_t ns) {
        if (group_ != nullptr) return;
        // The agent's own link to Redis, which the test can take down alone.
        e2e::Veth(ns, "redis0", services_, fmt::format("r{}", n));
        e2e::ShIn(ns, fmt::format("ip addr add 10.8.{}.2/24 dev redis0", n));
        // With the link down, Redis is out of reach: not through the LAN either (whose hosts
        // would answer ARP for it).
        e2e::ShIn(ns, fmt::format("ip route add unreachable 10.8.{}.0/24 metric 100", n));
        e2e::ShIn(services_, fmt::format("ip addr add 10.8.{}.1/24 dev r{}", n, n));
      });
      agents_.push_back(std::move(a));
    }
    for (auto& a : agents_)
      if (!e2e::WaitServingIn(a->Pid(), kPort)) return false;
    return true;
  }

  std::string Cli(const std::string& args) {
    std::vector<std::string> words = {"redis-cli", "-h", "127.0.0.1", "-p",
                                      std::to_string(kRedisPort)};
    size_t from = 0;
    while (from < args.size()) {
      const size_t sp = args.find(' ', from);
      words.push_back(args.substr(from, sp - from));
      if (sp == std::string::npos) break;
      from = sp + 1;
    }
    return e2e::OutputIn(services_, words, 5s);
  }

  // Asks every client in turn, each time of the next agent of `who`, for `span`.
  void RoundRobin(const std::vector<int>& who, std::chrono::milliseconds span, Answers& seen) {
    const auto end = Steady::now() + span;
    size_t turn = 0;
    while (Steady::now() < end) {
      for (int64_t id = kFirstClient; id < kFirstClient + kClients; ++id) {
        const int n = who[turn++ % who.size()];
        const e2e::HttpReply r =
            e2e::HttpIn(agents_[n - 1]->Pid(), kPort, "GET", "/zebdevs/DevicesConInfo.QORT",
                        {{"clienteid", std::to_string(id)}}, 3s);
        ++seen.asked;
        if (r.status != 200) {
          ++seen.unanswered;
          continue;
        }
        const int64_t age = AgeNs(r.body);
        auto& last = seen.last_ns.try_emplace({n, id}, INT64_MIN).first->second;
        if (age < last) {
          if (seen.backwards++ == 0)
            seen.first_backwards = fmt::format("agent {} client {}: {} after {}", n, id, age, last);
        } else {
          last = age;
        }
      }
      ++turn;  // the next round starts at the next agent: every client meets every agent
      std::this_thread::sleep_for(20ms);
    }
  }

  Agent& At(int n) { return *agents_[n - 1]; }
  pid_t Services() const { return services_; }
  testsupport::SentinelGroup& Group() { return *group_; }
  Fetches& Fetched() { return fetches_; }
  std::string Status(int n) {
    return e2e::HttpIn(At(n).Pid(), 9102, "GET", "/status.json", {}, 3s).body;
  }

  static constexpr uint16_t kPort = 9101;

 private:
  Lan lan_;
  pid_t services_;
  pid_t redis_ = -1;
  std::string redis_dir_;
  Fetches fetches_;
  HttpsServer config_{kServices, 8443}, web_{kServices, 8444};
  // Declared before the agents, so that they stop before the group does.
  std::unique_ptr<testsupport::SentinelGroup> group_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

// The site's own lines of an agent's output, for a failure's message.
std::string SiteLines(const std::string& out) {
  std::string lines;
  for (size_t from = 0; from < out.size();) {
    size_t nl = out.find('\n', from);
    if (nl == std::string::npos) nl = out.size();
    if (out.substr(from, nl - from).find(" site ") != std::string::npos)
      lines += out.substr(from, nl - from + 1);
    from = nl + 1;
  }
  return lines;
}

// Fetches of one client closer together than half a refresh period are one refresh done twice:
// a lone agent never refreshes a client again so soon.
double DuplicateFactor(const std::map<int64_t, std::vector<Steady::time_point>>& fetches,
                       std::string& detail) {
  size_t all = 0, twice = 0;
  for (const auto& [id, times] : fetches) {
    all += times.size();
    for (size_t i = 1; i < times.size(); ++i)
      if (times[i] - times[i - 1] < kPeriod / 2) {
        ++twice;
        detail += fmt::format(" {}", id);
      }
  }
  return all == twice ? 0 : static_cast<double>(all) / static_cast<double>(all - twice);
}

TEST(AgentSite, ThreeAgentsRefreshEachClientOnceApartTheyGoOnAndALostAgentIsCovered) {
  Site site;
  ASSERT_TRUE(site.Start()) << site.At(1).Output();
  Answers seen;

  // (a) Round robin over several refresh periods: one refresh per due client for the site.
  const auto start = Steady::now();
  site.RoundRobin({1, 2, 3}, 5 * kPeriod, seen);
  std::string twice;
  const auto fetched = site.Fetched().Since(start);
  const double factor = DuplicateFactor(fetched, twice);
  size_t refreshes = 0;
  for (const auto& [id, times] : fetched) refreshes += times.size();
  RecordProperty("duplicate_factor", std::to_string(factor));
  std::printf("site: %zu configuration fetches for %d clients, duplicate factor %.3f\n", refreshes,
              kClients, factor);
  EXPECT_EQ(fetched.size(), static_cast<size_t>(kClients));
  EXPECT_GE(refreshes, static_cast<size_t>(kClients * 3)) << "the clients were not kept fresh";
  EXPECT_LE(factor, 1.05) << "fetched twice:" << twice;
  EXPECT_EQ(seen.unanswered, 0);
  EXPECT_EQ(seen.backwards, 0) << seen.first_backwards;
  // Every agent sees the three of the site, and the refreshes were shared out.
  const std::string status = site.Status(1);
  EXPECT_NE(status.find(R"("id":"prova")"), std::string::npos) << status;
  {
    size_t peers = 0;
    for (size_t at = status.find(R"("token":)"); at != std::string::npos;
         at = status.find(R"("token":)", at + 1))
      ++peers;
    EXPECT_EQ(peers, static_cast<size_t>(kAgents + 1)) << status;  // its own, and the list's
  }
  // The refreshes were shared out: each agent won leases and took its peers' results.
  for (int n = 1; n <= kAgents; ++n) {
    const std::string metrics = e2e::HttpIn(site.At(n).Pid(), 9102, "GET", "/metrics", {}, 3s).body;
    EXPECT_NE(metrics.find(R"(vantad_site_leases_total{result="won"})"), std::string::npos)
        << "agent " << n << ": " << metrics;
    EXPECT_NE(metrics.find("vantad_site_reloads_total"), std::string::npos) << "agent " << n;
  }
  // The record in Redis stays the plain JSON of the record.
  const std::string stored = site.Cli(fmt::format("GET conn:cliente:{}", kFirstClient));
  EXPECT_EQ(stored.rfind("{\"_server_clienteid\":9,", 0), 0u) << stored;

  // (d) Agent 2 cut off from Redis: it keeps answering, refreshes alone, and converges.
  e2e::ShIn(site.At(2).Pid(), "ip link set redis0 down");
  std::map<int64_t, int64_t> before;
  for (int64_t id = kFirstClient; id < kFirstClient + kClients; ++id)
    before[id] = seen.last_ns[{2, id}];
  site.RoundRobin({1, 2, 3}, 3 * kPeriod, seen);
  EXPECT_EQ(seen.unanswered, 0);
  int advanced = 0;
  for (int64_t id = kFirstClient; id < kFirstClient + kClients; ++id)
    if (seen.last_ns[{2, id}] > before[id]) ++advanced;
  // Each of its copies came due there at least twice meanwhile.
  EXPECT_EQ(advanced, kClients) << "the agent apart did not refresh alone:\n"
                                << SiteLines(site.At(2).Output());
  e2e::ShIn(site.At(2).Pid(), "ip link set redis0 up");
  site.RoundRobin({1, 2, 3}, 3 * kPeriod, seen);
  // Quiet: no lookup starts a refresh; what runs ends and is told, and every lease was given
  // back.
  std::this_thread::sleep_for(kPeriod / 2);
  EXPECT_EQ(site.Cli("KEYS vantad:site:prova:lease:*"), "\n") << "a lease left behind";
  int differ = 0;
  std::string differing;
  for (int64_t id = kFirstClient; id < kFirstClient + kClients; ++id) {
    int64_t ages[kAgents];
    for (int n = 1; n <= kAgents; ++n)
      ages[n - 1] =
          AgeNs(e2e::HttpIn(site.At(n).Pid(), Site::kPort, "GET", "/zebdevs/DevicesConInfo.QORT",
                            {{"clienteid", std::to_string(id)}}, 3s)
                    .body);
    if (ages[0] != ages[1] || ages[1] != ages[2]) {
      ++differ;
      differing += fmt::format(" {}", id);
    }
  }
  EXPECT_EQ(differ, 0) << "answers still differ for" << differing;
  EXPECT_EQ(seen.backwards, 0) << seen.first_backwards;

  // (b) kill -9 of agent 3: the others refresh its clients within a lease and one period.
  kill(site.At(3).Pid(), SIGKILL);
  const auto killed = Steady::now();
  site.RoundRobin({1, 2}, kPeriod * 3, seen);
  const auto after = site.Fetched().Since(killed);
  std::string late;
  for (int64_t id = kFirstClient; id < kFirstClient + kClients; ++id) {
    const auto it = after.find(id);
    if (it == after.end() || it->second.front() - killed > 2 * kPeriod + 1500ms)
      late += fmt::format(" {}", id);
  }
  EXPECT_EQ(late, "") << "not refreshed in time after the kill";
  EXPECT_EQ(seen.backwards, 0) << seen.first_backwards;
  EXPECT_EQ(seen.unanswered, 0);
}

// Lookups at a steady rate, round robin across the agents, on keep-alive connections: a few per
// agent, each on a thread of its own inside that agent's namespace. Lookups are due at the rate
// whatever the agents do (one waits for a free connection of its agent when all are busy) and
// a lookup's latency counts from the moment it was due, so that an agent that stalls cannot
// hide it by slowing the load down. Each request is bounded; one not answered in time, or not
// with the client's record, has failed.
class SteadyLookups {
 public:
  struct Done {
    Steady::time_point due;
    double ms = 0;  // due to answered (or given up)
    bool ok = false;
  };

  SteadyLookups(std::vector<pid_t> agents, double rate, int conns_per_agent = 4)
      : agents_(std::move(agents)), rate_(rate), queues_(agents_.size()) {
    start_ = Steady::now();
    dispatcher_ = std::thread([this] { Dispatch(); });
    for (size_t n = 0; n < agents_.size(); ++n)
      for (int c = 0; c < conns_per_agent; ++c) workers_.emplace_back([this, n] { Work(n); });
  }
  ~SteadyLookups() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& q : queues_) q.cv.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
  }

  std::vector<Done> Results() {
    std::lock_guard<std::mutex> g(mu_);
    return done_;
  }
  std::string FirstFailure() {
    std::lock_guard<std::mutex> g(mu_);
    return first_failure_;
  }

  static constexpr auto kLimit = 2s;

 private:
  struct Due {
    int64_t id;
    Steady::time_point at;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Due> due;
  };

  void Dispatch() {
    uint64_t issued = 0;
    const size_t n = agents_.size();
    while (!stop_) {
      const auto want = static_cast<uint64_t>(
          std::chrono::duration<double>(Steady::now() - start_).count() * rate_);
      for (; issued < want; ++issued) {
        // Each round over the clients starts at the next agent: every client meets every agent.
        const uint64_t client = issued % kClients, round = issued / kClients;
        Queue& q = queues_[(issued + round) % n];
        std::lock_guard<std::mutex> g(q.mu);
        q.due.push_back({kFirstClient + static_cast<int64_t>(client),
                         start_ + std::chrono::duration_cast<Steady::duration>(
                                      std::chrono::duration<double>(issued / rate_))});
        q.cv.notify_one();
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void Work(size_t n) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = boost::asio::ip::tcp;
    try {
      e2e::EnterNetns(agents_[n]);
    } catch (const std::exception& e) {
      Note({Steady::now(), 0, false}, e.what());
      return;
    }
    boost::asio::io_context ioc;
    std::unique_ptr<beast::tcp_stream> stream;
    beast::flat_buffer buf;
    Queue& q = queues_[n];
    while (!stop_) {
      Due d{};
      {
        std::unique_lock<std::mutex> g(q.mu);
        if (!q.cv.wait_for(g, 50ms, [&] { return stop_ || !q.due.empty(); }) || stop_) continue;
        d = q.due.front();
        q.due.pop_front();
      }
      // Asynchronous steps under the stream's expiry: a synchronous one would not be bounded.
      bool ok = false;
      std::string why;
      if (stream == nullptr) {
        stream = std::make_unique<beast::tcp_stream>(ioc);
        buf.clear();
      }
      http::request<http::empty_body> req(http::verb::get, "/zebdevs/DevicesConInfo.QORT", 11);
      req.set(http::field::host, "127.0.0.1");
      req.set("clienteid", std::to_string(d.id));
      req.keep_alive(true);
      http::response_parser<http::string_body> parser;
      parser.body_limit(16 << 20);
      beast::error_code ec;
      const auto exchange = [&] {
        http::async_write(*stream, req, [&](beast::error_code e, size_t) {
          if ((ec = e)) return;
          http::async_read(*stream, buf, parser, [&](beast::error_code e2, size_t) { ec = e2; });
        });
      };
      stream->expires_after(kLimit);
      if (!stream->socket().is_open()) {
        stream->async_connect(
            tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), Site::kPort),
            [&](beast::error_code e) {
              if ((ec = e)) return;
              stream->socket().set_option(tcp::no_delay(true), ec);
              exchange();
            });
      } else {
        exchange();
      }
      ioc.restart();
      ioc.run();
      if (!ec) {
        const auto& res = parser.get();
        ok = res.result_int() == 200 &&
             res.body().find(fmt::format("\"id\":{},", d.id)) != std::string::npos;
        if (!ok) why = fmt::format("status {}: {}", res.result_int(), res.body().substr(0, 200));
        if (!res.keep_alive()) stream.reset();
      } else {
        why = ec.message();
        stream.reset();  // a fresh connection for the next one
      }
      Note({d.at, std::chrono::duration<double, std::milli>(Steady::now() - d.at).count(), ok},
           why.empty() ? "" : fmt::format("agent {} client {}: {}", n + 1, d.id, why));
    }
  }

  void Note(const Done& d, const std::string& why) {
    std::lock_guard<std::mutex> g(mu_);
    done_.push_back(d);
    if (!d.ok && first_failure_.empty()) first_failure_ = why;
  }

  std::vector<pid_t> agents_;
  double rate_;
  std::vector<Queue> queues_;
  Steady::time_point start_;
  std::atomic<bool> stop_{false};
  std::thread dispatcher_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Done> done_;
  std::string first_failure_;
};

// The moment a Sentinel announces a new master (+switch-master), heard on a subscription made
// before the master stops and read on a thread of its own while the failover runs: the
// election's end as the Sentinels' clients learn it.
class SwitchWatch {
 public:
  SwitchWatch(pid_t ns, const std::string& host, uint16_t port, const std::string& password) {
    fd_ = e2e::InNetns(ns, [&] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    timeval tv{0, 100 * 1000};  // each read bounded, so that the watch can be given up
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string cmd = fmt::format(
        "*2\r\n$4\r\nAUTH\r\n${}\r\n{}\r\n"
        "*2\r\n$9\r\nSUBSCRIBE\r\n$14\r\n+switch-master\r\n",
        password.size(), password);
    bool sent = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                send(fd_, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size());
    // Subscribed once the confirmation is in: no switch after this is missed.
    std::string got;
    for (const auto end = Steady::now() + 5s;
         sent && got.find(":1\r\n") == std::string::npos && Steady::now() < end;)
      sent = Read(got);
    subscribed_ = got.find(":1\r\n") != std::string::npos;
    if (subscribed_)
      reader_ = std::thread([this] {
        std::string msg;
        while (!stop_ && msg.find("vantad ") == std::string::npos && Read(msg)) {
        }
        if (msg.find("vantad ") != std::string::npos) {
          std::lock_guard<std::mutex> g(mu_);
          heard_ = Steady::now();
        }
      });
  }
  ~SwitchWatch() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Subscribed() const { return subscribed_; }
  // When the switch was heard, waiting at most until `end`; nullopt when it was not.
  std::optional<Steady::time_point> Wait(Steady::time_point end) {
    while (Steady::now() < end) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (heard_) return heard_;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard<std::mutex> g(mu_);
    return heard_;
  }

 private:
  // One bounded read into `into`; false once the connection is gone.
  bool Read(std::string& into) {
    char buf[1024];
    const ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r > 0) into.append(buf, static_cast<size_t>(r));
    return r != 0 && (r > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  int fd_ = -1;
  bool subscribed_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::optional<Steady::time_point> heard_;
};

// The master an agent's status page names, "" when none (or no answer).
std::string PageMaster(const std::string& status) {
  const std::string key = R"("redis_master":")";
  const size_t at = status.find(key);
  if (at == std::string::npos) return "";
  const size_t end = status.find('"', at + key.size());
  return status.substr(at + key.size(), end - at - key.size());
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)];
}

long long Ms(Steady::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The site on a Sentinel group whose master stops (SIGSTOP) while lookups go on at a steady
// rate: Sentinel elects a replica, every agent follows it, every lookup is answered from the
// agents' memory meanwhile, and the site's refreshes go on through the new master.
TEST(AgentSite, SentinelFailoverFollowedByEveryAgentWithEveryLookupAnswered) {
  Site site(true);
  ASSERT_TRUE(site.Start()) << site.At(1).Output();
  const double rate = [] {
    const char* v = std::getenv("SITE_FAILOVER_RATE");
    return v != nullptr && std::atof(v) > 0 ? std::atof(v) : 150.0;
  }();
  testsupport::SentinelGroup& group = site.Group();
  const std::string old_master = e2e::InNetns(site.Services(), [&] { return group.Master(); });
  ASSERT_EQ(old_master, group.Server(0).Address());

  SteadyLookups load({site.At(1).Pid(), site.At(2).Pid(), site.At(3).Pid()}, rate);
  // Two refresh periods first: every client known to every agent, stored, and refreshed once
  // through the site's leases.
  std::this_thread::sleep_for(2 * kPeriod);
  for (int n = 1; n <= kAgents; ++n)
    ASSERT_EQ(PageMaster(site.Status(n)), old_master) << "agent " << n;
  SwitchWatch watch(site.Services(), kServices, group.Sentinel(0).Port(), kGroupPassword);
  ASSERT_TRUE(watch.Subscribed());

  group.Server(0).Pause();
  const auto stopped = Steady::now();
  constexpr auto kBound = 30s;
  std::vector<std::optional<Steady::time_point>> followed(kAgents);
  std::vector<std::string> named(kAgents);
  {
    std::vector<std::thread> pollers;
    for (int n = 1; n <= kAgents; ++n)
      pollers.emplace_back([&, n] {
        try {
          e2e::EnterNetns(site.At(n).Pid());
        } catch (const std::exception&) {
          return;  // never followed, as far as the test can tell
        }
        for (auto tick = stopped; Steady::now() - stopped < kBound; tick += 100ms) {
          std::this_thread::sleep_until(tick);
          const std::string m = PageMaster(e2e::Http(9102, "GET", "/status.json", {}, 2s).body);
          if (!m.empty() && m != old_master) {
            followed[n - 1] = Steady::now();
            named[n - 1] = m;
            return;
          }
        }
      });
    for (auto& p : pollers) p.join();
  }
  const auto elected = watch.Wait(stopped + kBound);
  const std::string new_master = e2e::InNetns(site.Services(), [&] { return group.Master(); });
  Steady::time_point last = stopped;
  for (const auto& f : followed)
    if (f) last = std::max(last, *f);
  const auto window_end = last + 5s;
  std::this_thread::sleep_until(window_end);
  load.Stop();
  const auto since_stop = site.Fetched().Since(stopped);
  group.Server(0).Resume();

  // The figures, for bench/run site.
  size_t answered = 0, failed = 0, all_answered = 0, all_failed = 0;
  std::vector<double> ms;
  for (const auto& d : load.Results()) {
    (d.ok ? all_answered : all_failed)++;
    if (d.due < stopped || d.due >= window_end) continue;
    if (d.ok) {
      ++answered;
      ms.push_back(d.ms);
    } else {
      ++failed;
    }
  }
  std::string follow_ms;
  for (int n = 0; n < kAgents; ++n)
    follow_ms += (n == 0 ? "" : ", ") +
                 (followed[n] ? std::to_string(Ms(*followed[n] - stopped)) : std::string("never"));
  std::string twice;
  const double factor = DuplicateFactor(since_stop, twice);
  std::printf(
      "site: failover: Sentinel named the new master %s ms after the master stopped; the agents "
      "followed after %s ms\n",
      elected ? std::to_string(Ms(*elected - stopped)).c_str() : "never", follow_ms.c_str());
  std::printf(
      "site: failover: %.0f lookups/s; in the window (the stop to 5 s after the last agent "
      "followed, %lld ms) %zu answered, %zu failed, p50 %.1f ms, p99 %.1f ms, longest %.1f ms; "
      "the whole phase %zu answered, %zu failed\n",
      rate, Ms(window_end - stopped), answered, failed, Percentile(ms, 0.5), Percentile(ms, 0.99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), all_answered, all_failed);
  std::printf("site: failover: duplicate factor %.3f from the stop on\n", factor);
  RecordProperty("failover_p99_ms", std::to_string(Percentile(ms, 0.99)));

  ASSERT_TRUE(elected) << "no +switch-master";
  EXPECT_NE(new_master, old_master);
  for (int n = 0; n < kAgents; ++n) {
    EXPECT_TRUE(followed[n]) << "agent " << n + 1 << " never followed:\n"
                             << site.At(n + 1).Output();
    EXPECT_EQ(named[n], new_master) << "agent " << n + 1;
  }
  EXPECT_EQ(all_failed, 0u) << load.FirstFailure();
  EXPECT_GT(answered, 0u);
  // The site's refreshes went on through the new master: every client was fetched after the
  // agents followed.
  const auto after = site.Fetched().Since(last);
  EXPECT_EQ(after.size(), static_cast<size_t>(kClients)) << "not refreshed after the failover";
}

}  // namespace
