// Included by every fuzz target: each line the target's input makes the agent log is checked
// to be one line of text, whatever the input held. A byte below 0x20 or 0x7f anywhere but the
// line's own final newline (outside text that was not escaped) ends the run, so the fuzzer
// keeps the input that caused it. Limiting is off, so every line reaches the check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vantad/base/log.h"

namespace fuzzlog {

inline void CheckLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      std::fprintf(stderr, "log line with byte 0x%02x: %.*s\n", c, static_cast<int>(line.size()),
                   line.data());
      std::abort();
    }
  }
}

inline const bool kInstalled = [] {
  vlog::SetLimiting(false);
  vlog::SetLineHook(CheckLine);
  return true;
}();

}  // namespace fuzzlog
