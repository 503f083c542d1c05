// libFuzzer target for captured frames of the ARP scan: the capture sees every frame on the
// wire, sent by anyone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantad/scan/arp_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  const auto m = arp::Decode(frame);
  const arp::Mac own{0x02, 0, 0, 0, 0, 1};
  const auto reply = arp::ForeignReply(frame, own);
  if (reply && !m) __builtin_trap();  // a reply is an ARP message first
  if (m) (void)arp::MacText(m->sender_hw);
  return 0;
}
