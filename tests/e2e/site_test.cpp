// A site of three agents sharing one Redis: each agent in a namespace of its own on a LAN the
// test makes (where the fake cloud site answers), each with a link of its own to the services'
// namespace where the one redis-server listens, so that one agent can be cut off from Redis
// alone. Clients are asked round robin across the agents; the fake configuration service counts
// every fetch, which is where a refresh done twice shows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/support/https_server.h"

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
  Site() : services_(lan_.AddHost(100)) {}
  ~Site() {
    for (auto& a : agents_)
      if (a) a->Stop();
    e2e::EndProcess(redis_);
    std::error_code ec;
    std::filesystem::remove_all(redis_dir_, ec);
  }

  bool Start() {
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
      a->AddSetting(fmt::format("redis_address = 10.8.{}.1:{}", n, kRedisPort));
      a->AddSetting("site_id = prova");
      a->AddSetting(fmt::format("site_lease_ms = {}", kPeriod.count()));
      a->AddSetting(fmt::format("refresh_age_ms = {}", kPeriod.count()));
      a->AddSetting("tls_ca_file = " + HttpsServer::CaFile());
      a->AddSetting("cloud_config_endpoints = https://" + kServices + ":8443");
      a->AddSetting("cloud_config_timeout_ms = 3000");
      for (const char* k : {"webserver_proxy_hosts", "webserver_cloud_hosts", "pelto_proxy_hosts"})
        a->AddSetting(std::string(k) + " = " + kServices + ":9");
      lan_.StartAgent(*a, n, {"-port", std::to_string(kPort)}, [this, n](pid_t ns) {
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

}  // namespace
