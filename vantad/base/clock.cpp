// The system's clocks behind the agent's time source.
#include "vantad/base/clock.h"

namespace vclock {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

qor::TTime Clock::WallTime() const {
  const int64_t ns = WallUnixNano();
  const int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  return qor::TTime::FromUnixNano(ns, qor::LocalOffsetAt(sec));
}

const Clock& Real() {
  static const SystemClock clock;
  return clock;
}

}  // namespace vclock
