// The hand-driven clock and engine of timing tests.
#include "tests/support/scripted_engine.h"

#include <algorithm>

namespace testsupport {

// Lets a test play the clock and the network by hand, on its own thread and without locks. Fetch
// records a request and parks its callback until Answer delivers a result; After queues a timer
// that Advance runs once the clock reaches it. Callbacks may start further requests or timers, so
// both paths take their entry out of the list before calling it.
ManualClock::ManualClock()
    : origin_(std::chrono::steady_clock::time_point() + std::chrono::hours(1000)),
      steady_(origin_),
      wall_(std::chrono::system_clock::time_point() + std::chrono::seconds(1798761600)) {}

int64_t ManualClock::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_ - origin_).count();
}

void ScriptedEngine::Fetch(probe::Request req, std::function<void(probe::Result)> done) {
  started_.push_back({req.url, clock_.ElapsedMs()});
  waiting_.push_back({std::move(req), std::move(done)});
}

void ScriptedEngine::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  timers_.push_back({clock_.Steady() + delay, seq_++, std::move(fn)});
}

void ScriptedEngine::Advance(std::chrono::milliseconds d) {
  const auto until = clock_.Steady() + d;
  for (;;) {
    // A timer may schedule others: look for the next due one each time round.
    auto next =
        std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
          // Equal times run in order of scheduling, so posted steps keep their order.
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
    if (next == timers_.end() || next->due > until) break;
    // Timers at 100 and 250 ms with Advance(200): the first runs with the clock at 100, the second
    // stays queued and the clock ends at 200. An overdue timer runs without turning the clock
    // back.
    if (next->due > clock_.Steady()) clock_.Advance(next->due - clock_.Steady());
    // Moved out and erased first, since fn may call After, which can reallocate the list and
    // invalidate `next`.
    std::function<void()> fn = std::move(next->fn);
    timers_.erase(next);
    fn();
  }
  if (until > clock_.Steady()) clock_.Advance(until - clock_.Steady());
}

size_t ScriptedEngine::CountStarted(std::string_view part) const {
  return static_cast<size_t>(std::count_if(started_.begin(), started_.end(), [&](const Started& s) {
    return s.url.find(part) != std::string::npos;
  }));
}

size_t ScriptedEngine::Pending(std::string_view part) const {
  return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
    return w.req.url.find(part) != std::string::npos;
  }));
}

bool ScriptedEngine::Answer(std::string_view part, probe::Result r) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
    return w.req.url.find(part) != std::string::npos;
  });
  if (it == waiting_.end()) return false;
  auto done = std::move(it->done);
  // Built before the erase because it reads the request's URL. An error already starting with "Get
  // " is left as it is.
  if (!r.ok && r.error.rfind("Get ", 0) != 0) r.error = "Get \"" + it->req.url + "\": " + r.error;
  waiting_.erase(it);
  done(std::move(r));
  return true;
}

probe::Result ScriptedEngine::Reply(long status, std::string body) {
  probe::Result r;
  r.ok = true;
  r.status = status;
  r.body = std::move(body);
  return r;
}

probe::Result ScriptedEngine::Refused() {
  probe::Result r;
  r.error = "Couldn't connect to server";
  return r;
}

}  // namespace testsupport
