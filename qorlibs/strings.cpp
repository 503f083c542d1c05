// Text helpers used across the suite library and the agent.
#include "qorlibs/strings.h"

#include <charconv>

namespace u_strings {

// The result points into `s`, so it must not outlive that text.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kBlank);
  // An all-blank text ends here; substr() starting at npos would throw.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Changes only ASCII letters, whatever the locale; the bytes of UTF-8 letters pass unchanged.
static char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::vector<std::string> SplitTrim(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (Trim(s).empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    // Empty items are kept: "a,,b" gives "a", "", "b", and "a," gives "a", "".
    out.emplace_back(Trim(s.substr(start, pos == std::string_view::npos ? pos : pos - start)));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

bool ParseDecimal(std::string_view s, long long& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars() accepts a leading minus but not a plus.
  if (*b == '+') ++b;
  if (b == e) return false;
  long long v = 0;
  const auto r = std::from_chars(b, e, v);
  // Overflow sets ec, and trailing characters, as in "12x", leave ptr short of e; `out` then keeps
  // its old value.
  if (r.ec != std::errc() || r.ptr != e) return false;
  out = v;
  return true;
}

}  // namespace u_strings
