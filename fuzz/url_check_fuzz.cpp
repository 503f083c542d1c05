// libFuzzer target for the check of outgoing URLs: bytes as a whole URL and as the address a
// probe URL is built from (configurations, relay lists and host programs give them), through
// the cut of scheme, authority and rest and libcurl's reading of the host. A URL the check
// passes names its host plainly: no user name, nothing libcurl would read past.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/log_check.h"
#include "vantad/net/probe_url.h"

namespace {

void CheckCut(std::string_view url) {
  const std::optional<probe::UrlParts> p = probe::SplitUrl(url);
  if (!p) return;
  if (p->head.size() + p->rest.size() != url.size() || url.substr(0, p->head.size()) != p->head ||
      !p->head.ends_with(std::string("://") + std::string(p->authority)) ||
      p->authority.find_first_of("/?#") != std::string_view::npos ||
      (!p->rest.empty() && std::string_view("/?#").find(p->rest.front()) == std::string_view::npos))
    __builtin_trap();
}

bool Plain(std::string_view authority) {
  for (const char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\')
      return false;
  }
  return !authority.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckCut(bytes);
  std::string err;
  if (probe::UrlNamesItsHost(bytes, &err) && !Plain(probe::SplitUrl(bytes)->authority))
    __builtin_trap();
  const std::string url = "https://" + bytes + "/pelto/Info.QORT";
  CheckCut(url);
  if (probe::UrlBuiltFrom(url, bytes, &err) && !Plain(bytes)) __builtin_trap();
  return 0;
}
