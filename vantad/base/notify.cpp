// Readiness and watchdog reports over libsystemd's sd_notify. The timer thread only posts: the
// "WATCHDOG=1" goes out from the posted task, so the report proves the I/O core still turns,
// not merely that the process is alive.
#include "vantad/base/notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "vantad/base/log.h"

namespace {

std::mutex ready_mu;
bool ready_sent = false;

struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  // Bumped by every start of a timer and by every stop; a timer runs while it matches.
  unsigned generation = 0;
  std::function<void(std::function<void()>)> post;
  // Set while a keep-alive waits in the core, so a stuck core does not pile them up. Each
  // poster gets its own: one left behind in a core that was replaced must not block the next.
  std::shared_ptr<std::atomic<bool>> pending;
  std::thread timer;
};

// Never destroyed: a keep-alive may be posted while the process exits.
Watchdog& Dog() {
  static Watchdog* const dog = new Watchdog;
  return *dog;
}

void TimerLoop(std::chrono::microseconds half, unsigned generation) {
  Watchdog& dog = Dog();
  std::unique_lock lock(dog.mu);
  while (!dog.cv.wait_for(lock, half, [&] { return dog.generation != generation; })) {
    if (dog.pending->exchange(true)) continue;
    auto post = dog.post;
    auto pending = dog.pending;
    lock.unlock();
    post([pending] {
      pending->store(false);
      sd_notify(0, "WATCHDOG=1");
    });
    lock.lock();
  }
}

}  // namespace

void NotifyReady() {
  std::lock_guard lock(ready_mu);
  if (ready_sent) return;
  const int r = sd_notify(0, "READY=1");
  if (r < 0) vlog::Logf("sd_notify READY=1: error {}", -r);
  // 0 means no notify socket: nothing was sent, so nothing is used up either.
  ready_sent = r > 0;
}

void NotifyStatus(const std::string& text) {
  sd_notify(0, ("STATUS=" + text).c_str());
}

void StartWatchdog(std::function<void(std::function<void()>)> post_on_io_core) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0 || !post_on_io_core) return;
  Watchdog& dog = Dog();
  std::lock_guard lock(dog.mu);
  dog.post = std::move(post_on_io_core);
  dog.pending = std::make_shared<std::atomic<bool>>(false);
  if (dog.timer.joinable()) return;
  const std::chrono::microseconds half(usec / 2 > 0 ? usec / 2 : 1);
  vlog::Logf("Watchdog: keep-alive every {} ms", half.count() / 1000);
  dog.timer = std::thread(TimerLoop, half, ++dog.generation);
}

void StopWatchdog() {
  Watchdog& dog = Dog();
  std::thread timer;
  unsigned generation = 0;
  {
    std::lock_guard lock(dog.mu);
    generation = ++dog.generation;
    timer = std::move(dog.timer);
  }
  dog.cv.notify_all();
  // The loop wakes at once on stop; it can only be held by one post call in progress.
  if (timer.joinable()) timer.join();
  std::lock_guard lock(dog.mu);
  if (dog.generation == generation) dog.post = nullptr;  // unless a new timer took over
}
