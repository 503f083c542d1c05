// The agent under a flood of idle connections from one host: with its connection cap set, the
// well-formed requests of the suite's programs are answered all along and the agent's open
// descriptors stay bounded by the cap, however many connections the flood opens. And on a LAN
// (namespaces of the test's own), one address's share of a busy listener.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace {

using namespace std::chrono_literals;

size_t OpenFiles(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(AgentLimits, IdleFloodLeavesRequestsAnsweredAndDescriptorsBounded) {
  constexpr size_t kCap = 100, kFlood = 1500;
  rlimit fds{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &fds), 0);
  fds.rlim_cur = std::max<rlim_t>(fds.rlim_cur, std::min<rlim_t>(fds.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fds), 0);
  ASSERT_GE(fds.rlim_cur, kFlood + 100);

  e2e::Agent a;
  a.AddSetting("api_max_connections = " + std::to_string(kCap));
  const uint16_t port = e2e::TestPort(100);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  const size_t before = OpenFiles(a.Pid());

  std::atomic<bool> flooding{true};
  std::vector<int> flood;
  std::thread attacker([&] {
    for (size_t i = 0; i < kFlood; ++i) flood.push_back(Connect(port));
    flooding = false;
  });
  int asked = 0, answered = 0;
  size_t most_open = 0;
  while (flooding || asked < 20) {
    ++asked;
    if (e2e::Http(port, "GET", "/zebdevs/DevicesConInfos.QORT", {}, 5s).status == 200) ++answered;
    most_open = std::max(most_open, OpenFiles(a.Pid()));
  }
  attacker.join();
  EXPECT_EQ(answered, asked);
  EXPECT_EQ(std::count(flood.begin(), flood.end(), -1), 0);
  // Bounded by the cap, not by the flood: while it goes on, connections being closed for newer
  // ones (each on its own I/O thread) may still hold their descriptor for a moment; once it is
  // over, the cap and the few descriptors a request in progress adds.
  EXPECT_LE(most_open, before + 2 * kCap) << "before the flood: " << before;
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(OpenFiles(a.Pid()), before + kCap + 16) << "before the flood: " << before;
  for (int fd : flood)
    if (fd >= 0) close(fd);
}

// Connections to ip:port opened from the namespace of process `ns` (-1 for one that failed);
// every call on them is bounded by 5 s.
std::vector<int> OpenFrom(pid_t ns, const std::string& ip, uint16_t port, int n) {
  return e2e::InNetns(ns, [&] {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        fd = -1;
      }
      fds.push_back(fd);
    }
    return fds;
  });
}

// The server ended the connection (an orderly end or a reset is waiting), without a byte.
bool ClosedWithoutReply(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Answered(int fd) {
  const std::string req = "GET /zebdevs/DevicesConInfos.QORT HTTP/1.1\r\nHost: agent\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return false;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

// n connections from host `ns`: after a moment, those the agent closed at once and those it
// kept, each kept one then asked on. They stay open until the Opened goes.
struct Opened {
  Opened(pid_t ns, const std::string& ip, int n) : fds(OpenFrom(ns, ip, 9101, n)) {
    std::this_thread::sleep_for(300ms);
    for (int fd : fds) {
      if (fd < 0) continue;
      if (ClosedWithoutReply(fd)) {
        ++refused;
      } else {
        ++kept;
        answered += Answered(fd) ? 1 : 0;
      }
    }
  }
  ~Opened() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  std::vector<int> fds;
  size_t kept = 0, refused = 0, answered = 0;
};

// Past half the cap, one LAN address holds no more than its share; a trusted address, the
// machine's own programs and any other address are not held to the first one's count.
TEST(AgentLimits, OneAddressHoldsItsShareOfABusyListener) {
  constexpr int kCap = 60, kShare = 4;
  e2e::Lan lan;
  const pid_t flood = lan.AddHost(2), trusted = lan.AddHost(3), other = lan.AddHost(4);
  e2e::Agent a;
  a.AddSetting("api_max_connections = " + std::to_string(kCap));
  a.AddSetting("api_max_connections_per_address = " + std::to_string(kShare));
  a.AddSetting("api_trusted_addresses = " + e2e::Lan::Address(3));
  lan.StartAgent(a, 1);
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), 9101)) << a.Output();
  const std::string agent_ip = e2e::Lan::Address(1);

  // Kept up to just past half the cap (connections of the start-up probes may still count).
  const Opened f(flood, agent_ip, 40);
  EXPECT_GE(f.kept, static_cast<size_t>(kCap / 2 - 3));
  EXPECT_LE(f.kept, static_cast<size_t>(kCap / 2 + 1));
  EXPECT_EQ(f.kept + f.refused, 40u);
  EXPECT_EQ(f.answered, f.kept);
  // While those stay open the listener is past half its cap.
  const Opened t(trusted, agent_ip, 6);
  EXPECT_EQ(t.answered, 6u);
  const Opened own(a.Pid(), "127.0.0.1", 6);
  EXPECT_EQ(own.answered, 6u);
  const Opened lan_own(a.Pid(), agent_ip, 6);  // the machine's own LAN address
  EXPECT_EQ(lan_own.answered, 6u);
  const Opened o(other, agent_ip, 6);
  EXPECT_EQ(o.kept, static_cast<size_t>(kShare));
  EXPECT_EQ(o.answered, static_cast<size_t>(kShare));
  EXPECT_EQ(o.refused, 2u);

  const std::string want =
      "vantad_http_connections_closed_total{listener=\"api\",reason=\"per_address\"} " +
      std::to_string(f.refused + o.refused) + "\n";
  const auto m = e2e::HttpIn(a.Pid(), 9102, "GET", "/metrics");
  EXPECT_NE(m.body.find(want), std::string::npos) << m.body;
}

}  // namespace
