// libFuzzer target for the name replies of the ICMP sweep: DNS and unicast mDNS answers to the
// PTR query (c-ares's reading and ours), and NetBIOS node status answers. Any host that was
// swept may send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantad/scan/host_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  // The address asked about: 10.31.0.2, as the tests' replies name it.
  constexpr uint32_t kAddr = 0x0a1f0002;
  const auto ours = hostnames::ParsePtrReply(msg, kAddr, std::nullopt);
  const auto read = hostnames::ReadPtrReply(msg, kAddr);
  // Both readings agree on what is a reply at all.
  if (ours.has_value() != read.has_value()) __builtin_trap();
  (void)hostnames::ParsePtrReply(msg, kAddr, 0x4242);
  (void)hostnames::ParseNbstatReply(msg, 0x4242);
  return 0;
}
