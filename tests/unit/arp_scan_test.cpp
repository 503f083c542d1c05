// The ARP scan's pieces that need no network: the request frame byte for byte, the decoding of
// captured frames (whole replies, truncated and foreign frames, the interface's own replies),
// the targets of a network, the interface filter, and the checks that refuse an interface
// before any capture is opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantad/scan/arp_frames.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/interfaces.h"

namespace {

// Checks the ARP scan with tables of cases. Addresses are integers with the first octet highest,
// so Ip(10, 1, 0, 11) is 0x0a01000b, and frames are written as hex text that Bytes converts. The
// decoding tests start from one valid reply and patch, cut or extend it, so that a refusal can be
// traced to a single change. The remaining tests cover the target range of a network, the
// interface names and the error texts of arp::scan.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Spaces are dropped before the digits are paired, so the grouping only serves the reader: "0806
// 0001" gives 08 06 00 01. An odd last digit is ignored.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Pads the 14-byte Ethernet header and 28-byte ARP message to 60 bytes, the shortest Ethernet
// frame without its check sequence. kReply is built from this string at startup, so this
// definition has to come first.
const std::string kZeros18 = "000000000000000000000000000000000000";

struct RequestCase {
  const char* name;
  arp::Mac hw;
  uint32_t ip;
  uint32_t target;
  std::string want;  // hex, by field
};

TEST(ArpFrames, RequestBytes) {
  const RequestCase cases[] = {
      {"typical LAN",
       {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
       Ip(192, 168, 1, 10),
       Ip(192, 168, 1, 1),
       "ffffffffffff 001a2b3c4d5e 0806 0001 0800 06 04 0001 001a2b3c4d5e c0a8010a "
       "000000000000 c0a80101 " +
           kZeros18},
      {"high bytes everywhere",
       {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54},
       Ip(10, 255, 128, 200),
       Ip(10, 255, 255, 254),
       "ffffffffffff fedcba987654 0806 0001 0800 06 04 0001 fedcba987654 0aff80c8 "
       "000000000000 0afffffe " +
           kZeros18},
      {"the interface's own address as target",
       {0x02, 0, 0, 0, 0, 0x01},
       Ip(172, 16, 5, 4),
       Ip(172, 16, 5, 4),
       "ffffffffffff 020000000001 0806 0001 0800 06 04 0001 020000000001 ac100504 "
       "000000000000 ac100504 " +
           kZeros18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const arp::Frame f = arp::BuildRequest(c.hw, c.ip, c.target);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), Bytes(c.want));
  }
}

TEST(ArpFrames, SetTargetChangesOnlyTheTargetAddress) {
  const arp::Mac hw{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  arp::Frame f = arp::BuildRequest(hw, Ip(10, 0, 0, 5), Ip(10, 0, 0, 1));
  arp::SetTarget(f, Ip(10, 0, 3, 7));
  EXPECT_EQ(f, arp::BuildRequest(hw, Ip(10, 0, 0, 5), Ip(10, 0, 3, 7)));
}

// A reply of 10.1.0.11 (02:ab:cd:01:00:0b) to 10.1.0.1 (02:5c:0a:01:00:01), padded to 60.
const std::string kReply =
    "025c0a010001 02abcd01000b 0806 0001 0800 06 04 0002 02abcd01000b 0a01000b "
    "025c0a010001 0a010001 " +
    kZeros18;
// Plays our own interface: kReply is addressed to it, and ForeignReply gets it as the address
// whose replies are to be passed over.
const arp::Mac kScanner{0x02, 0x5c, 0x0a, 0x01, 0x00, 0x01};
const arp::Mac kHost{0x02, 0xab, 0xcd, 0x01, 0x00, 0x0b};

TEST(ArpFrames, DecodesAReply) {
  const auto frame = Bytes(kReply);
  const auto m = arp::Decode(frame);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->op, arp::kOpReply);
  EXPECT_EQ(m->sender_hw, kHost);
  EXPECT_EQ(m->sender_ip, Ip(10, 1, 0, 11));
  EXPECT_EQ(m->target_hw, kScanner);
  EXPECT_EQ(m->target_ip, Ip(10, 1, 0, 1));
  EXPECT_EQ(arp::MacText(m->sender_hw), "02:ab:cd:01:00:0b");

  // Our own request decodes as one, so the reader sees what it sent and passes over it.
  const arp::Frame req = arp::BuildRequest(kScanner, Ip(10, 1, 0, 1), Ip(10, 1, 0, 11));
  const auto r = arp::Decode(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->op, arp::kOpRequest);
  EXPECT_EQ(r->target_ip, Ip(10, 1, 0, 11));
}

// Replaces the bytes at `offset` of the reply.
std::vector<uint8_t> Patched(size_t offset, const std::string& hex) {
  auto frame = Bytes(kReply);
  const auto patch = Bytes(hex);
  // Overwrites in place and never grows the frame, so offset plus patch length must stay within
  // its 60 bytes.
  for (size_t i = 0; i < patch.size(); ++i) frame[offset + i] = patch[i];
  return frame;
}

// n is the length kept. The Ethernet header ends at 14 and the ARP message at 42, so 41 is the
// longest frame that is still too short.
std::vector<uint8_t> Cut(size_t n) {
  auto frame = Bytes(kReply);
  frame.resize(n);
  return frame;
}

// The four bytes go in after the two hardware addresses. The EtherType at offset 12 then reads
// 8100, and 0806 moves to offset 16.
std::vector<uint8_t> VlanTagged() {
  auto frame = Bytes(kReply);
  const auto tag = Bytes("8100 0064");  // 802.1Q, VLAN 100, then the ARP EtherType
  frame.insert(frame.begin() + 12, tag.begin(), tag.end());
  return frame;
}

// Decode and ForeignReply must both refuse each of these frames. The patched ones keep their full
// 60 bytes, so it is the changed field and not the length that gets them refused.
TEST(ArpFrames, WhatIsNotArp) {
  const struct {
    const char* name;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"empty", {}},
      {"Ethernet header cut", Cut(13)},
      {"Ethernet header only", Cut(14)},
      {"ARP message one byte short", Cut(41)},
      {"IPv4 EtherType", Patched(12, "0800")},
      {"IPv6 EtherType", Patched(12, "86dd")},
      {"VLAN tagged ARP", VlanTagged()},
      {"hardware type other than Ethernet", Patched(14, "0006")},
      {"protocol type IPv6", Patched(16, "86dd")},
      {"hardware address length 8", Patched(18, "08")},
      {"protocol address length 16", Patched(19, "10")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(arp::Decode(c.frame).has_value());
    EXPECT_FALSE(arp::ForeignReply(c.frame, kScanner).has_value());
  }
}

// Only operation 2 from a hardware address other than ours is reported; the destination does not
// matter, so a reply meant for another host counts too. The last case patches the ARP sender field
// at offset 22 and leaves the Ethernet source at offset 6 alone, which shows that the ARP field
// decides.
TEST(ArpFrames, RepliesTheScanLogs) {
  const struct {
    const char* name;
    std::vector<uint8_t> frame;
    bool logged;
  } cases[] = {
      {"reply of another host", Bytes(kReply), true},
      {"whole ARP message without padding", Cut(42), true},
      {"trailing frame check sequence", Bytes(kReply + "deadbeef"), true},
      {"reply to another host's request", Patched(0, "02abcd0100ff"), true},
      {"request", Patched(20, "0001"), false},
      {"unknown operation", Patched(20, "0003"), false},
      {"RARP reply operation", Patched(20, "0004"), false},
      {"reply sent with our own hardware address", Patched(22, "025c0a010001"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = arp::ForeignReply(c.frame, kScanner);
    EXPECT_EQ(m.has_value(), c.logged);
    if (m) {
      EXPECT_EQ(m->sender_ip, Ip(10, 1, 0, 11));
    }
  }
}

TEST(ArpFrames, MacTextIsLowerCaseWithLeadingZeros) {
  EXPECT_EQ(arp::MacText({0x00, 0x0A, 0xBC, 0xDE, 0xF0, 0x01}), "00:0a:bc:de:f0:01");
  EXPECT_EQ(arp::MacText({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "ff:ff:ff:ff:ff:ff");
}

TEST(ArpTargets, EveryHostAddressOfTheNetworkAscending) {
  const struct {
    const char* name;
    uint32_t addr;
    int prefix;
    uint32_t first;
    uint32_t count;
  } cases[] = {
      {"/24, own address inside", Ip(192, 168, 1, 10), 24, Ip(192, 168, 1, 1), 254},
      {"/16, the largest scanned", Ip(10, 20, 30, 40), 16, Ip(10, 20, 0, 1), 65534},
      {"/25, upper half", Ip(10, 1, 2, 200), 25, Ip(10, 1, 2, 129), 126},
      {"/30", Ip(10, 0, 0, 6), 30, Ip(10, 0, 0, 5), 2},
      {"/31 has none", Ip(10, 0, 0, 6), 31, 0, 0},
      {"/32 has none", Ip(10, 0, 0, 6), 32, 0, 0},
      {"top of the address space", Ip(255, 255, 255, 1), 24, Ip(255, 255, 255, 1), 254},
      {"bottom of the address space", Ip(0, 0, 0, 9), 24, Ip(0, 0, 0, 1), 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TIfAddr4 net{c.addr, c.prefix};
    const arp::Targets t = arp::TargetsOf(net.addr, net.Mask());
    EXPECT_EQ(t.count, c.count);
    // Without targets the first address means nothing, and count - 1 would wrap around.
    if (c.count) {
      EXPECT_EQ(t.first, c.first);
      // The last target is the broadcast address minus one.
      EXPECT_EQ(t.first + (t.count - 1), (c.addr | ~net.Mask()) - 1);
    }
  }
}

// Case matters: eth0 is scanned while Eth0 is ignored. Containing "eth" is not enough either,
// since myeth is kept but breth0 and qoreth0 are not. The empty name is ignored.
TEST(ArpFilter, InterfaceNames) {
  const struct {
    const char* name;
    bool ignored;
  } cases[] = {
      {"wlan0", true},      {"ens33", true},    {"br-lan", true},  {"veth12ab", true},
      {"docker0", true},    {"lo", true},       {"tun0", true},    {"eth1", false},
      {"enp0s31f6", false}, {"eth0", false},    {"enp3s0", false}, {"qoreth0", true},
      {"tap-eth", true},    {"vmnet8", true},   {"virbr0", true},  {"wg0", true},
      {"breth0", true},     {"vethenp1", true}, {"loeth", false},  {"lo0", true},
      {"Eth0", true},       {"ENP3S0", true},   {"myeth", false},  {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ignoreThisInterface(c.name), c.ignored);
    // The free function and the class member must give the same answer for each name.
    EXPECT_EQ(QORDevScan::ignoreThisInterface(c.name), c.ignored);
  }
}

// Interfaces refused before a capture is opened or a frame is sent.
TEST(ArpScanRefuses, InterfacesItCannotScan) {
  // The interface is up and has a hardware address, so the addresses passed in are the only ground
  // for refusing it.
  const auto itf = [](std::vector<TIfAddr4> v4, bool v6) {
    TInterface i;
    i.name = "eth0";
    i.has_hw = true;
    i.hw = {0x02, 0, 0, 0, 0, 1};
    i.up = true;
    i.v4 = std::move(v4);
    i.has_v6 = v6;
    return i;
  };
  const struct {
    const char* name;
    TInterface itf;
    std::string error;
  } cases[] = {
      {"no address", itf({}, false), "no good IP network found"},
      {"IPv6 only", itf({}, true), "no good IP network found"},
      {"loopback address", itf({{Ip(127, 0, 0, 1), 8}}, false), "skipping localhost"},
      {"loopback address with a small mask", itf({{Ip(127, 1, 2, 3), 24}}, false),
       "skipping localhost"},
      {"only the first address counts", itf({{Ip(127, 0, 0, 1), 8}, {Ip(10, 1, 0, 1), 24}}, true),
       "skipping localhost"},
      {"/8", itf({{Ip(10, 0, 0, 1), 8}}, false), "mask means network is too large"},
      {"/12", itf({{Ip(172, 16, 0, 1), 12}}, false), "mask means network is too large"},
      {"/15", itf({{Ip(10, 2, 0, 1), 15}}, false), "mask means network is too large"},
      {"/0", itf({{Ip(10, 2, 0, 1), 0}}, false), "mask means network is too large"},
  };
  TScanSettings s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with an optional makes the check fail as well when scan returns no error at all.
    EXPECT_EQ(arp::scan(c.itf, s), std::optional<std::string>(c.error));
  }
}

}  // namespace
