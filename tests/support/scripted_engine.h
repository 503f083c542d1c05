// A manual clock and a probe engine that a test drives by hand, so that the timing of races
// and refreshes (staggered starts, decisions, ages) is tested without waiting: the clock moves
// only when the test says, delayed starts run when it passes their time, and each request
// waits until the test answers it. Everything runs on the test's thread, one step at a time,
// as on the real engine's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vantad/base/clock.h"
#include "vantad/net/probe_engine.h"

namespace testsupport {

class ManualClock final : public vclock::Clock {
 public:
  // Starts at 2027-01-01T00:00:00Z (steady time at an arbitrary origin).
  ManualClock();
  std::chrono::steady_clock::time_point Steady() const override { return steady_; }
  std::chrono::system_clock::time_point Wall() const override { return wall_; }
  void Advance(std::chrono::nanoseconds d) {
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // Milliseconds since the clock was made.
  int64_t ElapsedMs() const;

 private:
  std::chrono::steady_clock::time_point origin_, steady_;
  std::chrono::system_clock::time_point wall_;
};

class ScriptedEngine final : public probe::IEngine {
 public:
  explicit ScriptedEngine(ManualClock& clock) : clock_(clock) {}

  void Fetch(probe::Request req, std::function<void(probe::Result)> done) override;
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Post(std::function<void()> fn) override { After(std::chrono::milliseconds(0), fn); }

  // Moves the clock forward by `d`, running every delayed start that falls due on the way at
  // its own time, in order of time (then of scheduling).
  void Advance(std::chrono::milliseconds d);
  // Runs what is due now (posted steps).
  void RunDue() { Advance(std::chrono::milliseconds(0)); }

  // Every request started so far: its URL and the clock's milliseconds when it started.
  struct Started {
    std::string url;
    int64_t at_ms;
  };
  const std::vector<Started>& StartedRequests() const { return started_; }
  // How many started requests have a URL containing `part` (all of them, answered or not).
  size_t CountStarted(std::string_view part) const;
  // How many requests wait for an answer with a URL containing `part` ("" = any).
  size_t Pending(std::string_view part = "") const;

  // Answers the oldest pending request whose URL contains `part`; false when there is none.
  bool Answer(std::string_view part, probe::Result r);
  // An answer that arrived in full with `status` and `body`.
  static probe::Result Reply(long status, std::string body);
  // A request that failed without an answer (the connection was refused).
  static probe::Result Refused();

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> fn;
  };
  struct Waiting {
    probe::Request req;
    std::function<void(probe::Result)> done;
  };
  ManualClock& clock_;
  uint64_t seq_ = 0;
  std::vector<Timer> timers_;
  std::vector<Waiting> waiting_;
  std::vector<Started> started_;
};

}  // namespace testsupport
