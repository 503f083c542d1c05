// The time source of the parts whose timing matters (the races, the refresh, the lookup's age
// check): handed to them rather than read from the system where they stand, so a test can run
// a race's staggered starts or a record's two-minute mark on a clock it moves itself.
#pragma once

#include <chrono>

#include "qorlibs/vtime.h"

namespace vclock {

class Clock {
 public:
  virtual ~Clock() = default;
  // For durations and deadlines: never goes back.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // For the times the records carry and compare (the age of a configuration).
  virtual std::chrono::system_clock::time_point Wall() const = 0;

  // Wall() as the records' time type, with the local offset of that moment.
  qor::TTime WallTime() const;
  int64_t WallUnixNano() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Wall().time_since_epoch()).count();
  }
};

// The system's clocks; lives for the process.
const Clock& Real();

}  // namespace vclock
