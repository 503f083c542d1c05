// The end of a chain of asynchronous steps, called exactly once: held through a shared pointer
// by every step that may be the last, it calls its function at the first Fire, or when the last
// holder lets go without having fired (a step that threw, or a completion dropped uncalled). A
// refresh and a detection end this way, so no path out of them can skip their end or run it
// twice.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace vbase {

class TOnce {
 public:
  explicit TOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~TOnce() { Fire(); }
  TOnce(const TOnce&) = delete;
  TOnce& operator=(const TOnce&) = delete;

  // Calls the function unless it was called already, from any thread. What the function
  // holds is let go of when the call returns, not when the last holder goes: the late probes
  // of a race may keep a completion for seconds after it was called.
  void Fire() {
    if (fired_.exchange(true)) return;
    std::function<void()> fn = std::move(fn_);
    fn_ = nullptr;
    if (fn) fn();
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> fired_{false};
};

// A shared end calling `fn`.
inline std::shared_ptr<TOnce> Once(std::function<void()> fn) {
  return std::make_shared<TOnce>(std::move(fn));
}

}  // namespace vbase
