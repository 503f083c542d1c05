// The frames of the ARP scan, built and decoded by hand (Ethernet II carrying ARP for IPv4 over
// Ethernet, RFC 826), and the steps of the per-interface scan that drive them. Decoding is
// bounds-checked throughout: the capture has no packet filter, so whatever the wire carries
// arrives here, and anything that is not a well-formed Ethernet/IPv4 ARP message is simply
// "not ARP".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vantad/base/scan_settings.h"
#include "vantad/scan/interfaces.h"

// The capture handle of libpcap, as <pcap/pcap.h> declares it.
typedef struct pcap pcap_t;

namespace arp {

using Mac = std::array<uint8_t, 6>;

inline constexpr size_t kFrameSize = 60;  // the Ethernet minimum, without frame check sequence
using Frame = std::array<uint8_t, kFrameSize>;

inline constexpr uint16_t kOpRequest = 1;
inline constexpr uint16_t kOpReply = 2;

// The broadcast request for `target` from the interface with hardware address `hw` and IPv4
// address `ip`. Addresses are in host order; the frame holds them in network order.
Frame BuildRequest(const Mac& hw, uint32_t ip, uint32_t target);
// Rewrites the target protocol address of a built request: a pass changes nothing else.
void SetTarget(Frame& frame, uint32_t target);

struct Message {
  uint16_t op = 0;
  Mac sender_hw{};
  uint32_t sender_ip = 0;  // host order
  Mac target_hw{};
  uint32_t target_ip = 0;  // host order
};

// The ARP message of an Ethernet II frame, or none: too short, another EtherType (a VLAN tag
// included), or ARP for other than Ethernet and IPv4 addresses.
std::optional<Message> Decode(std::span<const uint8_t> frame);
// The reply the scan logs, or none: not ARP, not a reply, or sent with the hardware address
// `own` (the scanning interface's own replies to other hosts).
std::optional<Message> ForeignReply(std::span<const uint8_t> frame, const Mac& own);

// Six lower-case hexadecimal pairs joined by colons.
std::string MacText(const Mac& mac);

// The targets of a pass: every address from the network number + 1 up to the broadcast
// number − 1, ascending; `count` is 0 when the network has no such address (/31, /32).
struct Targets {
  uint32_t first = 0;
  uint32_t count = 0;
};
Targets TargetsOf(uint32_t addr, uint32_t mask);

// The steps of the per-interface scan (arp_scan.cpp). Errors are texts; none means success.
using Error = std::optional<std::string>;

// Tells a reader to stop: a flag for its loop and a descriptor its wait wakes up on.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Raise();
  bool Raised() const { return raised_.load(); }
  int Fd() const { return fd_; }  // readable once raised; -1 when none could be made

 private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

// Told of every reply the reader logs, on the reader's thread; must not wait.
using ReplySink = std::function<void(const Message&)>;

// A live capture on the named interface as the scan uses it (snapshot length 65536,
// promiscuous, 10 ms buffer time-out); null with libpcap's error text.
pcap_t* OpenCapture(const std::string& ifname, std::string* err);

// The ARP scan of one interface: its first IPv4 network checked, the capture opened, the reader
// started, `arp_passes` passes `arp_pause_ms` apart, the reader stopped, the capture closed.
Error scan(const TInterface& itf, const TScanSettings& settings, const ReplySink& sink = {});
// One pass of requests over `net` (the interface's address and mask); stops at the first send
// that fails.
Error writeARP(pcap_t* capture, const TInterface& itf, const TIfAddr4& net);
// Logs every foreign ARP reply the capture delivers until `stop` is raised or the capture can
// deliver no more; returns within about 100 ms of the signal.
void readARP(pcap_t* capture, const TInterface& itf, const StopSignal& stop,
             const ReplySink& sink = {});

}  // namespace arp
