// libFuzzer target for captured frames of the ARP scan: the capture sees every frame on the
// wire, sent by anyone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/log_check.h"
#include "vantad/base/log.h"
#include "vantad/scan/arp_frames.h"
#include "vantad/scan/interfaces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  const auto m = arp::Decode(frame);
  const arp::Mac own{0x02, 0, 0, 0, 0, 1};
  const auto reply = arp::ForeignReply(frame, own);
  if (reply && !m) __builtin_trap();  // a reply is an ARP message first
  // The line the scan's reader logs for a reply.
  if (reply) vlog::Logf("IP {} is at {}", Dotted(reply->sender_ip), arp::MacText(reply->sender_hw));
  if (m) (void)arp::MacText(m->sender_hw);
  return 0;
}
