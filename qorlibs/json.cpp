// The non-template half of the record codec: string escaping, integers, and the parse step.
#include "qorlibs/json.h"

// Boost.JSON compiled into this one unit: the inlined parser is about twice as fast as the
// shared library build.
#include <boost/json/src.hpp>
#include <array>
#include <charconv>
#include <cstring>

namespace qjson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Bytes written as they are: printable ASCII except the quote, the backslash and <, >, &.
constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlain();

}  // namespace

void Sink::Grow(size_t n) {
  // Doubling keeps the number of grows per reply small; the first one is sized for a record.
  size_t want = s_.size() * 2;
  if (want < s_.capacity()) want = s_.capacity();  // what the caller reserved is used first
  if (want < len_ + n) want = len_ + n;
  if (want < 1024) want = 1024;
  s_.resize(want);
}

void AppendString(Sink& out, std::string_view s) {
  const size_t n = s.size();
  size_t plain = 0;
  while (plain < n && kPlain[static_cast<unsigned char>(s[plain])]) ++plain;
  if (plain == n) {
    // Most texts (addresses, names, versions) need no escape at all: one copy.
    char* p = out.Room(n + 2);
    *p = '"';
    Sink::Copy(p + 1, s.data(), n);
    p[n + 1] = '"';
    out.Advance(n + 2);
    return;
  }
  // No input byte takes more than six output characters (\u00XX, \ufffd; \u2028 takes three).
  char* const begin = out.Room(6 * n + 2);
  char* p = begin;
  *p++ = '"';
  std::memcpy(p, s.data(), plain);
  p += plain;
  const auto put = [&p](const char* text, size_t len) {
    std::memcpy(p, text, len);
    p += len;
  };
  for (size_t i = plain; i < n;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8Len(s, i);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        put((static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029", 6);
        i += 3;
        continue;
      }
      if (len != 0) {
        put(s.data() + i, len);
        i += len;
        continue;
      }
      put("\\ufffd", 6);
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        put("\\\"", 2);
        break;
      case '\\':
        put("\\\\", 2);
        break;
      case '\n':
        put("\\n", 2);
        break;
      case '\r':
        put("\\r", 2);
        break;
      case '\t':
        put("\\t", 2);
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(esc, 6);
      }
    }
    ++i;
  }
  *p++ = '"';
  out.Advance(static_cast<size_t>(p - begin));
}

void AppendString(std::string& out, std::string_view s) {
  Sink sink(out);
  AppendString(sink, s);
  sink.Finish();
}

void AppendInt(Sink& out, int64_t v) {
  char* p = out.Room(24);
  const auto r = std::to_chars(p, p + 24, v);
  out.Advance(static_cast<size_t>(r.ptr - p));
}

void AppendInt(std::string& out, int64_t v) {
  Sink sink(out);
  AppendInt(sink, v);
  sink.Finish();
}

bool AppendTime(Sink& out, const qor::TTime& t) {
  char* p = out.Room(qor::kRFC3339Max + 2);
  const size_t n = qor::FormatRFC3339Nano(p + 1, t);
  if (n == 0) return false;
  p[0] = '"';
  p[n + 1] = '"';
  out.Advance(n + 2);
  return true;
}

bool AsciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

boost::json::value ParseDocument(std::string_view text, boost::json::storage_ptr sp, bool& ok) {
  // One parser per thread keeps its scratch memory between calls; the document itself lives
  // in the caller's arena.
  thread_local boost::json::parser parser = [] {
    boost::json::parse_options opt;
    // Texts from peers may carry stray bytes; they are kept and written back as U+FFFD.
    opt.allow_invalid_utf8 = true;
    return boost::json::parser(boost::json::storage_ptr(), opt);
  }();
  parser.reset(std::move(sp));
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  ok = !ec;
  if (!ok) {
    parser.reset();
    return boost::json::value();
  }
  // Returned, not assigned: assigning to a value of another memory resource would copy the
  // whole document out of the arena.
  return parser.release();
}

}  // namespace qjson
