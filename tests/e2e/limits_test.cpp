// The agent under a flood of idle connections from one host: with its connection cap set, the
// well-formed requests of the suite's programs are answered all along and the agent's open
// descriptors stay bounded by the cap, however many connections the flood opens.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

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

}  // namespace
