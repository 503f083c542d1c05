// Small text helpers of the suite (the u_strings of its other programs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace u_strings {

std::string_view Trim(std::string_view s);             // blanks: space, tab, CR, LF, VT, FF
bool IEquals(std::string_view a, std::string_view b);  // ASCII letters without regard to case
std::string ToLower(std::string_view s);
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

}  // namespace u_strings
