// RFC 3339 reading and writing for TTime, with civil-date arithmetic done by hand so that
// years far from 1970 (year 1 is the suite's "never") work without the C library's limits.
#include "qorlibs/vtime.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>

namespace qor {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// "00" to "99", so that two digits are one load and one store.
constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

void Put2(char* p, unsigned v) {
  std::memcpy(p, &kTwoDigits[2 * v], 2);
}

bool Digits(std::string_view s, size_t pos, size_t n, unsigned& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

int32_t LocalOffsetAt(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

TTime TTime::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  TTime t;
  t.unix_sec = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  t.offset = LocalOffsetAt(ts.tv_sec);
  return t;
}

TTime TTime::FromUnixNano(int64_t ns, int32_t offset) {
  TTime t;
  t.unix_sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.unix_sec * 1000000000);
  t.offset = offset;
  return t;
}

int64_t TTime::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (unix_sec > kMax) return std::numeric_limits<int64_t>::max();
  if (unix_sec < -kMax) return std::numeric_limits<int64_t>::min();
  return unix_sec * 1000000000 + nsec;
}

bool AppendRFC3339Nano(std::string& out, const TTime& t) {
  char buf[kRFC3339Max];
  const size_t n = FormatRFC3339Nano(buf, t);
  if (n == 0) return false;
  out.append(buf, n);
  return true;
}

namespace {

// The dates of the days last formatted, shared by all threads: the times of a reply, and of
// the replies that follow, nearly all fall on a few recent days, and the date is the costly
// part. A day takes the slot of its number modulo 8, so that consecutive days do not evict
// each other and a slot is written only when a new day comes. One word per slot: the day
// (biased to be positive), the year, the month and the day of the month.
constexpr int64_t kDayBias = 720000;  // a little more than the days from 0000-01-01 to 1970
constexpr uint64_t kDateKnown = uint64_t{1} << 63;
alignas(64) std::array<std::atomic<uint64_t>, 8> recent_dates{};

// The civil date of a day with a year in 0..9999; false outside.
bool DateOfDay(int64_t days, unsigned& y, unsigned& m, unsigned& d) {
  std::atomic<uint64_t>& slot = recent_dates[static_cast<uint64_t>(days) % 8];
  const uint64_t seen = slot.load(std::memory_order_relaxed);
  if ((seen & kDateKnown) != 0 &&
      static_cast<int64_t>((seen >> 23) & 0x3FFFFF) == days + kDayBias) {
    y = static_cast<unsigned>(seen >> 9) & 0x3FFF;
    m = static_cast<unsigned>(seen >> 5) & 0xF;
    d = static_cast<unsigned>(seen) & 0x1F;
    return true;
  }
  int64_t year;
  CivilFromDays(days, year, m, d);
  if (year < 0 || year > 9999) return false;
  y = static_cast<unsigned>(year);
  slot.store(kDateKnown | static_cast<uint64_t>(days + kDayBias) << 23 |
                 static_cast<uint64_t>(y) << 9 | m << 5 | d,
             std::memory_order_relaxed);
  return true;
}

}  // namespace

size_t FormatRFC3339Nano(char* buf, const TTime& t) {
  const int64_t local = t.unix_sec + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  unsigned yy, m, d;
  if (!DateOfDay(days, yy, m, d)) return 0;

  char* p = buf;
  Put2(p, yy / 100), Put2(p + 2, yy % 100);
  p[4] = '-';
  Put2(p + 5, m);
  p[7] = '-';
  Put2(p + 8, d);
  p[10] = 'T';
  const unsigned sod = static_cast<unsigned>(secs);
  Put2(p + 11, sod / 3600);
  p[13] = ':';
  Put2(p + 14, sod / 60 % 60);
  p[16] = ':';
  Put2(p + 17, sod % 60);
  p += 19;
  if (t.nsec != 0) {
    // Nine digits (the low nine of the value), then the trailing zeros dropped.
    const unsigned ns = static_cast<unsigned>(t.nsec) % 1000000000u;
    char* f = p + 1;
    *p = '.';
    f[0] = static_cast<char>('0' + ns / 100000000);
    const unsigned r = ns % 100000000;
    Put2(f + 1, r / 1000000);
    Put2(f + 3, r / 10000 % 100);
    Put2(f + 5, r / 100 % 100);
    Put2(f + 7, r % 100);
    int n = 9;
    while (n > 0 && f[n - 1] == '0') --n;
    p = f + n;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = t.offset;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Put2(p, static_cast<unsigned>(off / 3600 % 100)), p += 2;
    *p++ = ':';
    Put2(p, static_cast<unsigned>(off / 60 % 60)), p += 2;
  }
  return static_cast<size_t>(p - buf);
}

bool ParseRFC3339(std::string_view s, TTime& t) {
  unsigned y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59)
    return false;
  size_t pos = 19;
  uint32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nsec = nsec * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++n, ++pos;
    }
    if (n == 0) return false;
    for (size_t i = n; i < 9; ++i) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return false;
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  const int64_t local = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  t.unix_sec = local - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = offset;
  return true;
}

}  // namespace qor
