// Small text helpers of the suite (the u_strings of its other programs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace u_strings {

// What Trim takes off by default: space, tab, CR, LF, VT, FF.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";
std::string_view Trim(std::string_view s, std::string_view blanks = kBlanks);
std::string_view TrimLeft(std::string_view s, std::string_view blanks = kBlanks);
std::string_view TrimRight(std::string_view s, std::string_view blanks = kBlanks);

// ASCII letters only, whatever the process locale (a host of the library may set one): names,
// keys and host names of the protocols are ASCII. The agent's own code compares with
// boost::beast::iequals, which is the same rule; these serve the suite library below Beast.
inline char LowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool IEquals(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Splits on `sep`, trimming every item; an empty or blank text gives no items.
std::vector<std::string> SplitTrim(std::string_view s, char sep);
// Strict decimal integer (optional sign, digits only, no blanks); false on anything else.
bool ParseDecimal(std::string_view s, long long& out);

// An address text (a host name or an IP, with or without a port) is worth a probe or a place in
// a record when it has 7 characters or more ("1.2.3.4" is the shortest IPv4 text); a shorter
// one is a placeholder, not an address.
inline constexpr size_t kUsableAddressMin = 7;
inline bool UsableAddress(std::string_view addr) {
  return addr.size() >= kUsableAddressMin;
}

// An address as "host", "host:port", "[v6]" or "[v6]:port". A bare IPv6 address (more than
// one colon, no brackets) is a host without a port.
struct THostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;  // the text after the colon, maybe empty; empty when has_port is false
  bool has_port = false;  // a colon follows the host
  bool bracketed = false;
  // False for "[v6" with no "]" (host: the rest) and for "[v6]" followed by anything but
  // ":port" (host: inside the brackets, no port).
  bool well_formed = true;
};
THostPort SplitHostPort(std::string_view address);

// The dotted IPv4 address (inet_pton's rules: four decimal parts, no leading zeros) as a number
// in host order; none for anything else.
std::optional<uint32_t> ParseIPv4(std::string_view dotted);

// Markup escaping of text: &, < and > always; the quotes as the kind of place needs them.
enum class TMarkup {
  kHtml,          // HTML text or attribute: " as &#34; and ' as &#39;
  kXmlText,       // XML element text: quotes kept
  kXmlAttribute,  // XML attribute in double quotes: " as &quot;, ' kept
};
void AppendEscaped(std::string& out, std::string_view text, TMarkup where);
inline std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, TMarkup::kHtml);
  return out;
}

}  // namespace u_strings
