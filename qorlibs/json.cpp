// The non-template half of the record codec: string escaping, integers, and the parse step.
#include "qorlibs/json.h"

// Boost.JSON compiled into this one unit: the inlined parser is about twice as fast as the
// shared library build.
#include <boost/json/src.hpp>
#include <charconv>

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

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8Len(s, i);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + start, i - start);
        out.append((static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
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
