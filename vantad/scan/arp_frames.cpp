// Ethernet II and ARP frames by hand: the scan only ever sends one kind of request and reads
// one kind of reply, so a few fixed offsets do the job of a packet library.
#include "vantad/scan/arp_frames.h"

#include <cstring>

namespace arp {
namespace {

// Ethernet II header.
constexpr size_t kEthDst = 0;
constexpr size_t kEthSrc = 6;
constexpr size_t kEthType = 12;
constexpr size_t kEthHeader = 14;
constexpr uint16_t kTypeArp = 0x0806;
// ARP message for Ethernet and IPv4 addresses, offsets from the start of the frame.
constexpr size_t kHwType = kEthHeader + 0;
constexpr size_t kProtoType = kEthHeader + 2;
constexpr size_t kHwLen = kEthHeader + 4;
constexpr size_t kProtoLen = kEthHeader + 5;
constexpr size_t kOp = kEthHeader + 6;
constexpr size_t kSenderHw = kEthHeader + 8;
constexpr size_t kSenderIp = kEthHeader + 14;
constexpr size_t kTargetHw = kEthHeader + 18;
constexpr size_t kTargetIp = kEthHeader + 24;
constexpr size_t kArpEnd = kEthHeader + 28;
constexpr uint16_t kHwEthernet = 1;
constexpr uint16_t kProtoIpv4 = 0x0800;

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

Mac GetMac(const uint8_t* at) {
  Mac m;
  std::memcpy(m.data(), at, m.size());
  return m;
}

}  // namespace

Frame BuildRequest(const Mac& hw, uint32_t ip, uint32_t target) {
  Frame f{};  // target hardware address and padding stay zero
  std::memset(f.data() + kEthDst, 0xff, 6);
  std::memcpy(f.data() + kEthSrc, hw.data(), 6);
  Put16(f.data() + kEthType, kTypeArp);
  Put16(f.data() + kHwType, kHwEthernet);
  Put16(f.data() + kProtoType, kProtoIpv4);
  f[kHwLen] = 6;
  f[kProtoLen] = 4;
  Put16(f.data() + kOp, kOpRequest);
  std::memcpy(f.data() + kSenderHw, hw.data(), 6);
  Put32(f.data() + kSenderIp, ip);
  Put32(f.data() + kTargetIp, target);
  return f;
}

void SetTarget(Frame& frame, uint32_t target) {
  Put32(frame.data() + kTargetIp, target);
}

std::optional<Message> Decode(std::span<const uint8_t> frame) {
  // Capture lengths below the Ethernet minimum are kept: what counts is that the ARP message
  // is whole, not that the padding came along.
  if (frame.size() < kArpEnd) return std::nullopt;
  const uint8_t* p = frame.data();
  if (Get16(p + kEthType) != kTypeArp) return std::nullopt;
  if (Get16(p + kHwType) != kHwEthernet || Get16(p + kProtoType) != kProtoIpv4 || p[kHwLen] != 6 ||
      p[kProtoLen] != 4)
    return std::nullopt;
  Message m;
  m.op = Get16(p + kOp);
  m.sender_hw = GetMac(p + kSenderHw);
  m.sender_ip = Get32(p + kSenderIp);
  m.target_hw = GetMac(p + kTargetHw);
  m.target_ip = Get32(p + kTargetIp);
  return m;
}

std::optional<Message> ForeignReply(std::span<const uint8_t> frame, const Mac& own) {
  auto m = Decode(frame);
  if (!m || m->op != kOpReply || m->sender_hw == own) return std::nullopt;
  return m;
}

std::string MacText(const Mac& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(17);
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(kHex[mac[i] >> 4]);
    s.push_back(kHex[mac[i] & 0xf]);
  }
  return s;
}

Targets TargetsOf(uint32_t addr, uint32_t mask) {
  // In 64 bits, so that the ends of the address space cannot wrap around.
  const uint64_t network = addr & mask;
  const uint64_t broadcast = network | (~mask & 0xffffffffu);
  Targets t;
  if (broadcast >= network + 2) {
    t.first = static_cast<uint32_t>(network + 1);
    t.count = static_cast<uint32_t>(broadcast - network - 1);
  }
  return t;
}

}  // namespace arp
