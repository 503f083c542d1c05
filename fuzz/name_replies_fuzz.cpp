// libFuzzer target for the name replies of the ICMP sweep: DNS and unicast mDNS answers to the
// PTR query (c-ares's reading and ours), and NetBIOS node status answers. Any host that was
// swept may send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/log_check.h"
#include "vantad/base/log.h"
#include "vantad/scan/host_names.h"
#include "vantad/scan/icmp_facility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  // The address asked about: 10.31.0.2, as the tests' replies name it.
  constexpr uint32_t kAddr = 0x0a1f0002;
  const auto ours = hostnames::ParsePtrReply(msg, kAddr, std::nullopt);
  const auto read = hostnames::ReadPtrReply(msg, kAddr);
  // Both readings agree on what is a reply at all.
  if (ours.has_value() != read.has_value()) __builtin_trap();
  const auto mdns = hostnames::ParsePtrReply(msg, kAddr, 0x4242);
  const auto netbios = hostnames::ParseNbstatReply(msg, 0x4242);
  // A name found is logged in the sweep's line of its host.
  for (const auto* name : {&ours, &read, &mdns, &netbios})
    if (name->has_value())
      vlog::Line(
          icmpsweep::LogLine(1, icmpsweep::Host{true, kAddr, "02:00:00:00:00:01", **name, {}}));
  return 0;
}
