// Points in time as the suite's records carry them.
//
// A record's time keeps the zone offset it was written with, so a time read from a store or
// from the cloud comes out again exactly as it came in. The zero value is the first instant of
// year 1 in UTC, which the suite uses for "never". Times the agent sets itself take the local
// clock and the local zone's offset at that instant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

struct TTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_sec = kZeroUnix;
  int32_t nsec = 0;    // 0..999999999
  int32_t offset = 0;  // zone offset, seconds east of UTC

  static TTime Now();
  static TTime FromUnixNano(int64_t ns, int32_t offset);
  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  // Nanoseconds since 1970 (saturates far outside the representable range).
  int64_t UnixNano() const;
  bool operator==(const TTime&) const = default;
};

// Appends the RFC 3339 text with up to nine fraction digits, trailing zeros dropped, and "Z"
// for a zero offset. Fails (appending nothing) for years outside 0..9999, which no RFC 3339
// text can hold.
bool AppendRFC3339Nano(std::string& out, const TTime& t);
// The same text into `buf` (room for kRFC3339Max characters); its length, 0 when out of range.
inline constexpr size_t kRFC3339Max = 40;
size_t FormatRFC3339Nano(char* buf, const TTime& t);
// Parses an RFC 3339 date-time; false leaves `t` unchanged.
bool ParseRFC3339(std::string_view s, TTime& t);

// Local offset, in seconds east of UTC, at the given Unix time.
int32_t LocalOffsetAt(int64_t unix_sec);

}  // namespace qor
