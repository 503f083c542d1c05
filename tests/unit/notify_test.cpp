// Readiness and watchdog reports against a stand-in for systemd's notify socket: a unix
// datagram socket named by NOTIFY_SOCKET, and an "I/O core" whose task running the test can
// pause, to show that the keep-alives depend on the core turning, not on the timer.
#include "vantad/base/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A bound datagram socket in a fresh directory, named in NOTIFY_SOCKET while it lives.
class NotifySocket {
 public:
  NotifySocket() {
    char tmpl[] = "/tmp/vantad-notify-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path_.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ok_ = true;
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

  // The next datagram, or nothing when none arrives within timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Waits for `count` datagrams equal to `want` (others are skipped); false when one of them
  // does not come within timeout.
  bool Expect(const std::string& want, int count, std::chrono::milliseconds timeout) {
    for (int got = 0; got < count;) {
      auto d = Receive(timeout);
      if (!d) return false;
      if (*d == want) ++got;
    }
    return true;
  }

  // Reads datagrams until none comes for `quiet` (at most 50); returns how many there were.
  int Drain(std::chrono::milliseconds quiet) {
    int n = 0;
    while (n < 50 && Receive(quiet)) ++n;
    return n;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool ok_ = false;
};

// One thread running posted tasks in order, unless paused. Pause returns only once no task
// runs, so nothing posted runs after it until Resume.
class PausableCore {
 public:
  PausableCore() : thread_([this] { Loop(); }) {}
  ~PausableCore() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  bool Pause() {
    std::unique_lock lock(mu_);
    running_ = false;
    return cv_.wait_for(lock, 5s, [&] { return !busy_; });
  }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    cv_.notify_all();
  }
  size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> task) { Post(std::move(task)); };
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, 100ms, [&] { return quit_ || (running_ && !queue_.empty()); });
      if (quit_) return;
      if (!running_ || queue_.empty()) continue;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      task();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = true, busy_ = false, quit_ = false;
  std::thread thread_;
};

// Sets WATCHDOG_USEC (and WATCHDOG_PID when given) for one test, and stops any timer after.
class WatchdogEnv {
 public:
  WatchdogEnv(const char* usec, const char* pid) {
    if (usec) setenv("WATCHDOG_USEC", usec, 1);
    if (pid) setenv("WATCHDOG_PID", pid, 1);
  }
  ~WatchdogEnv() {
    StopWatchdog();
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
};

TEST(NotifyReady, SentOnceAndOnlyToAnExistingSocket) {
  // READY=1 goes out once per process: a repeated run of this test must see nothing at all.
  static bool sent_before = false;
  unsetenv("NOTIFY_SOCKET");
  NotifyReady();  // outside systemd: nothing to send, and nothing used up
  NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  NotifyReady();
  NotifyReady();
  if (!sent_before) {
    auto d = sock.Receive(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "READY=1");
    sent_before = true;
  }
  EXPECT_EQ(sock.Drain(300ms), 0) << "READY=1 sent more than once";
}

TEST(Watchdog, KeepAlivesFollowTheCore) {
  NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  PausableCore core, second;           // outlive the timer, which env stops
  WatchdogEnv env("200000", nullptr);  // a keep-alive every 100 ms
  StartWatchdog(core.Poster());
  ASSERT_TRUE(sock.Expect("WATCHDOG=1", 3, 5s)) << "no keep-alives while the core runs";

  // A stuck core: the keep-alives stop, and no more than one waits in it meanwhile.
  ASSERT_TRUE(core.Pause());
  sock.Drain(150ms);  // one may have been sent just before the pause
  EXPECT_FALSE(sock.Receive(1s)) << "keep-alive sent while the core ran nothing";
  EXPECT_LE(core.Queued(), 1u);

  // The core turns again: the waiting keep-alive goes out and the timer goes on.
  core.Resume();
  EXPECT_TRUE(sock.Expect("WATCHDOG=1", 3, 5s)) << "keep-alives did not resume";

  // A replaced poster takes over even while the old core holds a keep-alive.
  ASSERT_TRUE(core.Pause());
  StartWatchdog(second.Poster());
  EXPECT_TRUE(sock.Expect("WATCHDOG=1", 3, 5s)) << "the new core's keep-alives did not come";
  StopWatchdog();
  core.Resume();
}

// Environments in which the manager asked for no watchdog of this process.
struct NoWatchdogCase {
  const char* name;
  const char* usec;
  const char* pid;
};

void PrintTo(const NoWatchdogCase& c, std::ostream* os) {
  *os << c.name;
}

class WatchdogOff : public testing::TestWithParam<NoWatchdogCase> {};

TEST_P(WatchdogOff, NothingIsPosted) {
  NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  WatchdogEnv env(GetParam().usec, GetParam().pid);
  std::mutex mu;
  int posted = 0;
  StartWatchdog([&](std::function<void()> task) {
    std::lock_guard lock(mu);
    ++posted;
    task();
  });
  EXPECT_FALSE(sock.Receive(500ms));
  StopWatchdog();
  std::lock_guard lock(mu);
  EXPECT_EQ(posted, 0);
}

INSTANTIATE_TEST_SUITE_P(Environments, WatchdogOff,
                         testing::Values(NoWatchdogCase{"unset", nullptr, nullptr},
                                         NoWatchdogCase{"zero", "0", nullptr},
                                         NoWatchdogCase{"not_a_number", "abc", nullptr},
                                         NoWatchdogCase{"other_process", "200000", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
