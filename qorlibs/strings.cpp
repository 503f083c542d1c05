// Text helpers used across the suite library and the agent.
#include "qorlibs/strings.h"

#include <arpa/inet.h>

#include <charconv>

namespace u_strings {

std::string_view TrimLeft(std::string_view s, std::string_view blanks) {
  const size_t b = s.find_first_not_of(blanks);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view blanks) {
  const size_t e = s.find_last_not_of(blanks);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view blanks) {
  return TrimRight(TrimLeft(s, blanks), blanks);
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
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

THostPort SplitHostPort(std::string_view address) {
  THostPort hp;
  if (!address.empty() && address.front() == '[') {
    hp.bracketed = true;
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      hp.host = address.substr(1);
      hp.well_formed = false;
      return hp;
    }
    hp.host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') {
      hp.has_port = true;
      hp.port = rest.substr(1);
    } else if (!rest.empty()) {
      hp.well_formed = false;
    }
    return hp;
  }
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    hp.host = address;
    return hp;
  }
  hp.host = address.substr(0, colon);
  hp.port = address.substr(colon + 1);
  hp.has_port = true;
  return hp;
}

std::optional<uint32_t> ParseIPv4(std::string_view dotted) {
  // inet_pton wants a terminated text; anything longer than "255.255.255.255" is not one.
  char text[16];
  if (dotted.size() >= sizeof text) return std::nullopt;
  dotted.copy(text, dotted.size());
  text[dotted.size()] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

void AppendEscaped(std::string& out, std::string_view text, TMarkup where) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (where == TMarkup::kHtml)
          out += "&#34;";
        else if (where == TMarkup::kXmlAttribute)
          out += "&quot;";
        else
          out += c;
        break;
      case '\'':
        if (where == TMarkup::kHtml)
          out += "&#39;";
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace u_strings
