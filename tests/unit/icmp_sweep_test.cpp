// The ICMP sweep's pure pieces: the round-trip text and log line, the device record and the
// facility's settings, the choice of networks and targets, the ARP table and echo messages, and
// the name replies, whose parsers must survive whatever a host sends back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorlibs/json.h"
#include "vantad/scan/host_names.h"
#include "vantad/scan/icmp_facility.h"

namespace {

using namespace std::chrono_literals;
using icmpsweep::Host;

uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// ---- what the agent logs and lists ----

TEST(IcmpRttText, DropsEveryFractionAndKeepsTheUnit) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},        {999ns, "999ns"},      {1000ns, "1µs"},
      {523400ns, "523µs"}, {999999ns, "999µs"}, {1734000ns, "1ms"},    {999999999ns, "999ms"},
      {1s, "1s"},          {1500ms, "1s"},      {59999ms, "59s"},      {62500ms, "1m2s"},
      {60s, "1m0s"},       {3600s, "1h0m0s"},   {3723900ms, "1h2m3s"}, {-1734000ns, "-1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(icmpsweep::RttText(c.d), c.text) << c.d.count();
}

TEST(IcmpLogLine, FillsTheColumnsCountingCharacters) {
  const struct {
    size_t pos;
    Host h;
    const char* line;
  } cases[] = {
      {7,
       {true, Ip("10.31.0.7"), "aa:bb:cc:dd:ee:ff", "printer", 1734000ns},
       "[007]       10.31.0.7,    1ms, aa:bb:cc:dd:ee:ff, printer\n"},
      // The micro sign is two bytes but one column.
      {20,
       {true, Ip("192.168.1.20"), "", "", 523400ns},
       "[020]    192.168.1.20,  523µs,                  , \n"},
      {1000,
       {true, Ip("255.255.255.254"), "00:11:22:33:44:55", "a long host name", 62500ms},
       "[1000] 255.255.255.254,   1m2s, 00:11:22:33:44:55, a long host name\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(icmpsweep::LogLine(c.pos, c.h), c.line);
}

TEST(IcmpDeviceRecord, SetsOnlyTheSweepsMembers) {
  const Host h{true, Ip("10.31.0.5"), " 02:ab:cd:00:00:05\t", "nas.lan", 1734000ns};
  const QORDeviceScanType d = icmpsweep::DeviceOf(h);
  QORDeviceScanType want;
  want.Icmp = true;
  want.Ip = "10.31.0.5";
  want.Mac = "02:AB:CD:00:00:05";
  want.Banner = "nas.lan";
  want.Time = 1734000ns;
  // The JSON form covers every member, so nothing else may differ from an empty record.
  EXPECT_EQ(qjson::Marshal(d), qjson::Marshal(want));
  EXPECT_NE(qjson::Marshal(d).find("\"rtt\":1734000"), std::string::npos);
}

TEST(IcmpAgentOptions, RawSocketsOnlyForTheSuperuser) {
  TScanSettings s;
  s.icmp_wait_ms = 250;
  s.dns_server = "10.31.0.2:5300";
  for (const bool root : {true, false}) {
    const auto o = icmpsweep::AgentOptions("eth0", s, root);
    EXPECT_EQ(o.datagram, !root);
    EXPECT_EQ(o.interface, "eth0");
    EXPECT_TRUE(o.networks.empty());  // the machine's own small networks
    EXPECT_EQ(o.wait, 250ms);
    EXPECT_TRUE(o.names);
    EXPECT_TRUE(o.macs);
    EXPECT_EQ(o.dns_server, "10.31.0.2:5300");
    EXPECT_LE(o.name_wait, 1000ms);
  }
  EXPECT_EQ(icmpsweep::AgentOptions("eth0", TScanSettings{}, true).dns_server, "8.8.8.8");
}

// ---- networks and targets ----

TInterface If(const std::string& name, std::vector<TIfAddr4> v4) {
  TInterface i;
  i.name = name;
  i.v4 = std::move(v4);
  return i;
}

TEST(IcmpNetworks, SmallNetworksOfAllButLo0AndTunnels) {
  const std::vector<TInterface> ifs = {
      If("lo", {{Ip("127.0.0.1"), 8}}),
      If("eth0", {{Ip("10.31.0.1"), 24}, {Ip("10.40.0.1"), 16}}),
      If("lo0", {{Ip("10.51.0.1"), 24}}),
      If("tun0", {{Ip("10.50.0.1"), 24}}),
      If("tap3", {{Ip("10.52.0.1"), 28}}),
      If("eth1", {{Ip("10.31.0.9"), 24}, {Ip("172.16.5.17"), 28}}),  // the same /24 again
      If("wlan0", {{Ip("192.168.7.200"), 25}, {Ip("192.168.8.1"), 23}}),
      If("mytun", {{Ip("10.60.0.1"), 32}}),
  };
  const auto nets = icmpsweep::DefaultNetworks(ifs);
  std::vector<std::string> got;
  for (const auto& n : nets) got.push_back(WithPrefix(n));
  EXPECT_EQ(got, (std::vector<std::string>{"10.31.0.0/24", "172.16.5.16/28", "192.168.7.128/25",
                                           "10.60.0.1/32"}));
}

TEST(IcmpTargets, UnicastAddressesOnceAscending) {
  const auto slash24 = icmpsweep::Targets({{Ip("10.31.0.0"), 24}});
  ASSERT_EQ(slash24.size(), 254u);
  EXPECT_EQ(slash24.front(), Ip("10.31.0.1"));
  EXPECT_EQ(slash24.back(), Ip("10.31.0.254"));

  const struct {
    std::vector<TIfAddr4> nets;
    std::vector<uint32_t> want;
  } cases[] = {
      {{{Ip("10.0.0.4"), 30}}, {Ip("10.0.0.5"), Ip("10.0.0.6")}},
      {{{Ip("10.0.0.4"), 31}}, {Ip("10.0.0.4"), Ip("10.0.0.5")}},
      {{{Ip("10.0.0.4"), 32}}, {Ip("10.0.0.4")}},
      // Not given as network addresses, overlapping, out of order: one sorted union.
      {{{Ip("10.0.0.13"), 30}, {Ip("10.0.0.9"), 29}, {Ip("9.9.9.9"), 32}},
       {Ip("9.9.9.9"), Ip("10.0.0.9"), Ip("10.0.0.10"), Ip("10.0.0.11"), Ip("10.0.0.12"),
        Ip("10.0.0.13"), Ip("10.0.0.14")}},
      {{{Ip("255.255.255.252"), 30}}, {Ip("255.255.255.253"), Ip("255.255.255.254")}},
      {{{Ip("255.255.255.255"), 32}}, {Ip("255.255.255.255")}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(icmpsweep::Targets(c.nets), c.want);
}

TEST(IcmpArpTable, CompleteEntriesOnly) {
  const std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.31.0.2        0x1         0x2         02:ab:cd:00:00:02     *        eth0\n"
      "10.31.0.3        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "10.31.0.4        0x1         0x6         02:AB:CD:00:00:04     *        eth0\n"
      "10.31.0.2        0x1         0x2         02:ff:ff:ff:ff:ff     *        eth1\n"
      "10.31.0.5        0x1         0x2         00:00:00:00:00:00     *        eth0\n"
      "10.31.0.6        0x1         zz          02:ab:cd:00:00:06     *        eth0\n"
      "10.31.0.7        0x1         0x2         02:ab:cd:00:00        *        eth0\n"
      "10.31.0.8        0x1         0x2         02:ab:cd:00:00:0g     *        eth0\n"
      "not-an-address   0x1         0x2         02:ab:cd:00:00:09     *        eth0\n"
      "10.31.0.10       0x1\n"
      "\n"
      "10.31.0.11       0x1         0x2         02:ab:cd:00:00:0b     *        eth0";
  const auto arp = icmpsweep::ParseArpTable(text);
  EXPECT_EQ(arp, (std::map<uint32_t, std::string>{{Ip("10.31.0.2"), "02:ab:cd:00:00:02"},
                                                  {Ip("10.31.0.4"), "02:AB:CD:00:00:04"},
                                                  {Ip("10.31.0.11"), "02:ab:cd:00:00:0b"}}));
}

// ---- echo messages ----

TEST(IcmpEcho, ChecksumAsRfc1071) {
  EXPECT_EQ(icmpsweep::Checksum(std::string("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8)), 0x220d);
  EXPECT_EQ(icmpsweep::Checksum(std::string("\x01", 1)), 0xfeff);  // odd length: zero padded
  const std::string req = icmpsweep::EchoRequest(0x1234, 0x0102, "payload!");
  ASSERT_EQ(req.size(), 16u);
  EXPECT_EQ(req[0], 8);
  EXPECT_EQ(icmpsweep::Checksum(req), 0);  // a message with its checksum in sums to zero
}

// The reply a host makes of our request: type 0, checksum redone; optionally behind an IPv4
// header of `ihl` words.
std::string ReplyTo(const std::string& req, int ihl = 0) {
  std::string r = req;
  r[0] = 0;
  r[2] = r[3] = 0;
  const uint16_t c = icmpsweep::Checksum(r);
  r[2] = static_cast<char>(c >> 8);
  r[3] = static_cast<char>(c);
  if (ihl == 0) return r;
  std::string ip(static_cast<size_t>(ihl) * 4, '\0');
  ip[0] = static_cast<char>(0x40 | ihl);
  ip[9] = 1;  // ICMP
  return ip + r;
}

TEST(IcmpEcho, RepliesParsedFromEitherSocketKind) {
  const std::string req = icmpsweep::EchoRequest(0xbeef, 77, "0123456789abcdef");
  for (const int ihl : {0, 5, 6}) {
    const std::string reply = ReplyTo(req, ihl);  // the payload points into it
    const auto e = icmpsweep::ParseEchoReply(reply, ihl != 0);
    ASSERT_TRUE(e) << ihl;
    EXPECT_EQ(e->id, 0xbeef);
    EXPECT_EQ(e->seq, 77);
    EXPECT_EQ(e->payload, "0123456789abcdef");
  }
  std::string bad_sum = ReplyTo(req);
  bad_sum[10] ^= 1;
  std::string not_icmp = ReplyTo(req, 5);
  not_icmp[9] = 17;
  std::string short_ihl = ReplyTo(req, 5);
  short_ihl[0] = 0x44;
  const struct {
    std::string packet;
    bool ip;
  } rejected[] = {
      {req, false},  // our own request, as a raw socket may see it
      {bad_sum, false},
      {ReplyTo(req).substr(0, 7), false},
      {not_icmp, true},
      {short_ihl, true},
      {ReplyTo(req, 5).substr(0, 19), true},
      {ReplyTo(req, 15).substr(0, 40), true},  // the header claims more than is there
      {ReplyTo(req), true},                    // no IPv4 header where one is expected
  };
  for (const auto& r : rejected) EXPECT_FALSE(icmpsweep::ParseEchoReply(r.packet, r.ip));
}

// ---- name replies ----

// A DNS message, byte by byte.
struct Msg {
  std::string b;
  Msg& U8(int v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Msg& U16(int v) { return U8(v >> 8).U8(v & 0xff); }
  Msg& U32(uint32_t v) { return U16(static_cast<int>(v >> 16)).U16(static_cast<int>(v & 0xffff)); }
  Msg& Raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  Msg& Name(std::string_view dotted) {
    while (!dotted.empty()) {
      const size_t dot = std::min(dotted.find('.'), dotted.size());
      U8(static_cast<int>(dot)).Raw(dotted.substr(0, dot));
      dotted.remove_prefix(std::min(dot + 1, dotted.size()));
    }
    return U8(0);
  }
  Msg& Ptr(int offset) { return U16(0xc000 | offset); }
  Msg& Header(int id, int flags, int qd, int an) {
    return U16(id).U16(flags).U16(qd).U16(an).U32(0);
  }
  // A record's fixed part, with rdata length `rdlen`.
  Msg& Rr(int type, int cls, int rdlen) { return U16(type).U16(cls).U32(60).U16(rdlen); }
};

constexpr int kId = 0x4242;
const uint32_t kAddr = Ip("10.31.0.2");
const char* const kReverse = "2.0.31.10.in-addr.arpa";

// A reply as a DNS server writes it: the question, then one PTR answer pointing back at it.
Msg PtrAnswer(const std::string& target, int cls = 1, int flags = 0x8580) {
  Msg m;
  m.Header(kId, flags, 1, 1).Name(kReverse).U16(12).U16(1);
  Msg rd;
  rd.Name(target);
  m.Ptr(12).Rr(12, cls, static_cast<int>(rd.b.size())).Raw(rd.b);
  return m;
}

TEST(PtrReply, NamesAndRefusals) {
  // Replies without a question: the answer's owner name starts at 12 and runs for 24 bytes,
  // so the first record's rdata starts at 46.
  const auto bare = [](int rdtype, int rdlen) {
    Msg m;
    m.Header(kId, 0x8400, 0, 1).Name(kReverse).Rr(rdtype, 1, rdlen);
    return m;
  };
  Msg loop = bare(12, 4);  // a label, then a pointer back to that label's own start
  loop.U8(1).Raw("a").Ptr(46);
  Msg self = bare(12, 2);
  self.Ptr(46);
  Msg forward = bare(12, 2);
  forward.Ptr(48).Name("later.lan");
  Msg chain = bare(16, 6);  // legitimate: a pointer to a name in an earlier record
  chain.b[7] = 2;
  chain.U8(4).Raw("lan!").U8(0);
  chain.Ptr(12).Rr(12, 1, 6).U8(3).Raw("box").Ptr(46);
  Msg cname;  // classless delegation (RFC 2317)
  cname.Header(kId, 0x8180, 1, 2).Name(kReverse).U16(12).U16(1);
  {
    Msg rd;
    rd.Name("2.0-25.0.31.10.in-addr.arpa");
    cname.Ptr(12).Rr(5, 1, static_cast<int>(rd.b.size())).Raw(rd.b);
    Msg rd2;
    rd2.Name("delegated.lan");
    cname.Raw(rd.b).Rr(12, 1, static_cast<int>(rd2.b.size())).Raw(rd2.b);
  }
  Msg no_question;  // as mDNS responders often answer
  no_question.Header(kId, 0x8400, 0, 1).Name(kReverse).Rr(12, 0x8001, 12).Name("mdns.local");
  Msg other_owner = PtrAnswer("x.lan");
  other_owner.b[13] = '3';     // the question, and so the answer's owner, is 3.0.31.10
  Msg rd_short = bare(12, 3);  // the name runs past its record's rdata
  rd_short.Name("abc.lan");
  Msg huge_count = PtrAnswer("only.lan");  // claims 65535 answers, holds one
  huge_count.b[6] = huge_count.b[7] = '\xff';
  Msg huge_nothing;
  huge_nothing.Header(kId, 0x8400, 0xffff, 0xffff);
  Msg unterminated = bare(12, 5);
  unterminated.U8(9).Raw("abcd");
  Msg overlong = bare(12, 5 * 64 + 1);  // over 255 bytes on the wire, of legal labels
  for (int i = 0; i < 5; ++i) overlong.U8(63).Raw(std::string(63, 'a'));
  overlong.U8(0);
  Msg extended = bare(12, 3);
  extended.U8(0x41).U8(0).U8(0);
  Msg odd_bytes = bare(12, 11);
  odd_bytes.U8(5).Raw(std::string("a b.\x01", 5)).U8(3).Raw("lan").U8(0);
  Msg root_target = PtrAnswer("");

  const struct {
    const char* what;
    std::string msg;
    std::optional<uint16_t> id;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", PtrAnswer("dns-host.lan").b, kId, "dns-host.lan"},
      {"any id when none asked", PtrAnswer("dns-host.lan").b, std::nullopt, "dns-host.lan"},
      {"mDNS cache-flush class", PtrAnswer("m.local", 0x8001, 0x8400).b, kId, "m.local"},
      {"other class", PtrAnswer("m.local", 3).b, kId, ""},
      {"no question", no_question.b, kId, "mdns.local"},
      {"pointer chain", chain.b, kId, "box.lan!"},
      {"cname", cname.b, kId, "delegated.lan"},
      {"odd bytes escaped", odd_bytes.b, kId, "a\\032b\\046\\001.lan"},
      {"nxdomain", PtrAnswer("x.lan", 1, 0x8583).b, kId, ""},
      {"refused", PtrAnswer("x.lan", 1, 0x8185).b, kId, ""},
      {"other id", PtrAnswer("x.lan").b, 7, std::nullopt},
      {"a query", PtrAnswer("x.lan", 1, 0x0100).b, kId, std::nullopt},
      {"other opcode", PtrAnswer("x.lan", 1, 0x8580 | (2 << 11)).b, kId, std::nullopt},
      {"short header", std::string("\x42\x42\x85\x80\x00", 5), kId, std::nullopt},
      {"empty", "", kId, std::nullopt},
      {"other owner", other_owner.b, kId, ""},
      {"loop through a label", loop.b, kId, ""},
      {"pointer to itself", self.b, kId, ""},
      {"pointer forward", forward.b, kId, ""},
      {"rdata too short", rd_short.b, kId, ""},
      {"huge answer count", huge_count.b, kId, "only.lan"},
      {"huge counts, no records", huge_nothing.b, kId, ""},
      {"unterminated name", unterminated.b, kId, ""},
      {"name over 255 bytes", overlong.b, kId, ""},
      {"extended label type", extended.b, kId, ""},
      {"root name", root_target.b, kId, ""},
      {"truncated record", PtrAnswer("dns-host.lan").b.substr(0, 60), kId, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostnames::ParsePtrReply(c.msg, kAddr, c.id), c.want) << c.what;
  // Read by c-ares where it takes the reply, by our parser otherwise: the same names (the
  // reply's id is the caller's business there).
  for (const auto& c : cases)
    if (!c.id || *c.id == kId) {
      EXPECT_EQ(hostnames::ReadPtrReply(c.msg, kAddr), c.want) << "through c-ares: " << c.what;
    }
}

TEST(PtrReply, TheQueryTurnedIntoAReplyNamesTheHost) {
  const std::string q = hostnames::PtrQuery(kId, kAddr);
  EXPECT_EQ(hostnames::ReverseName(kAddr), kReverse);
  EXPECT_EQ(hostnames::ReverseName(Ip("192.168.1.254")), "254.1.168.192.in-addr.arpa");
  // Standard query, one question, no recursion asked of a host.
  EXPECT_EQ(q.substr(0, 12), std::string("\x42\x42\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  Msg r;
  r.Raw(q);
  r.b[2] = '\x84';
  r.b[7] = 1;
  r.Ptr(12).Rr(12, 1, 7).Name("h.lan");
  EXPECT_EQ(hostnames::ParsePtrReply(r.b, kAddr, kId), "h.lan");
  EXPECT_EQ(hostnames::ParsePtrReply(r.b, Ip("10.31.0.3"), kId), "");
  EXPECT_EQ(hostnames::ReadPtrReply(r.b, kAddr), "h.lan");
  // The question c-ares would trust is not the address asked about.
  EXPECT_EQ(hostnames::ReadPtrReply(r.b, Ip("10.31.0.3")), "");
}

// A node status reply: names of 15 characters plus suffix, with flags (0x8000: group).
Msg NbstatAnswer(const std::vector<std::tuple<std::string, int, int>>& names, int id = kId,
                 int flags = 0x8400) {
  Msg m;
  m.Header(id, flags, 0, 1);
  m.b.append(hostnames::NbstatQuery(static_cast<uint16_t>(id)).substr(12, 34));
  m.Rr(0x21, 1, static_cast<int>(1 + 18 * names.size() + 6));
  m.U8(static_cast<int>(names.size()));
  for (const auto& [name, suffix, fl] : names) {
    std::string padded = name;
    padded.resize(15, ' ');
    m.Raw(padded).U8(suffix).U16(fl);
  }
  return m.Raw(std::string("\x02\xab\xcd\x00\x00\x04", 6));  // the MAC of the statistics
}

TEST(NbstatReply, TheUniqueWorkstationName) {
  const std::string good =
      NbstatAnswer(
          {{"WORKGROUP", 0x00, 0x8400}, {"NBHOST", 0x20, 0x0400}, {"NBHOST", 0x00, 0x0400}})
          .b;
  Msg too_many = NbstatAnswer({{"NBHOST", 0, 0x0400}});
  too_many.b[12 + 34 + 10] = 5;  // five names in the room of one
  Msg past_end = NbstatAnswer({{"NBHOST", 0, 0x0400}});
  past_end.b[12 + 34 + 8] = 0x01;  // rdata length 256+
  Msg no_rdata;
  no_rdata.Header(kId, 0x8400, 0, 1).Raw(hostnames::NbstatQuery(kId).substr(12, 34)).Rr(0x21, 1, 0);
  Msg wrong_type = NbstatAnswer({{"NBHOST", 0, 0x0400}});
  wrong_type.b[12 + 34 + 1] = 0x20;
  Msg bad_name = NbstatAnswer({{"NBHOST", 0, 0x0400}});
  bad_name.b[12] = 40;  // the owner name's label now runs past its end
  Msg control = NbstatAnswer({{std::string("PC\x07X", 4), 0, 0x0400}});

  const struct {
    const char* what;
    std::string msg;
    std::optional<std::string> want;
  } cases[] = {
      {"group first, then unique", good, "NBHOST"},
      {"padding with zero bytes", NbstatAnswer({{std::string("ZERO\0\0\0", 7), 0, 0}}).b, "ZERO"},
      {"control bytes escaped", control.b, "PC\\007X"},
      {"groups only", NbstatAnswer({{"WORKGROUP", 0, 0x8400}}).b, ""},
      {"no workstation suffix", NbstatAnswer({{"FILES", 0x20, 0x0400}}).b, ""},
      {"blank name", NbstatAnswer({{"", 0, 0x0400}}).b, ""},
      {"no names", NbstatAnswer({}).b, ""},
      {"names past the rdata", too_many.b, ""},
      {"rdata past the end", past_end.b, ""},
      {"empty rdata", no_rdata.b, ""},
      {"not a status record", wrong_type.b, ""},
      {"bad owner name", bad_name.b, ""},
      {"error code", NbstatAnswer({{"NBHOST", 0, 0x0400}}, kId, 0x8403).b, ""},
      {"truncated", good.substr(0, 60), ""},
      {"other id", NbstatAnswer({{"NBHOST", 0, 0x0400}}, 9).b, std::nullopt},
      {"a query", hostnames::NbstatQuery(kId), std::nullopt},
      {"short", good.substr(0, 11), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hostnames::ParseNbstatReply(c.msg, kId), c.want) << c.what;
}

TEST(NbstatQuery, AsksForTheWildcardName) {
  const std::string q = hostnames::NbstatQuery(0x0102);
  const std::string want = std::string("\x01\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                           "\x20"
                           "CK" +
                           std::string(30, 'A') + std::string("\x00\x00\x21\x00\x01", 5);
  EXPECT_EQ(q, want);
}

// Every cut and every flipped byte of good replies: a parser may find a name or not, but must
// stay inside the datagram (the sanitizers watch) and must not loop.
TEST(NameReplies, CutsAndFlippedBytesAreSkippedSafely) {
  const std::vector<std::string> dns = {PtrAnswer("dns-host.lan").b,
                                        PtrAnswer("m.local", 0x8001, 0x8400).b};
  const std::string nb = NbstatAnswer({{"WORKGROUP", 0x00, 0x8400}, {"NBHOST", 0x00, 0x0400}}).b;
  size_t named = 0;
  for (const auto& good : dns) {
    for (size_t n = 0; n <= good.size(); ++n)
      named += !hostnames::ParsePtrReply(good.substr(0, n), kAddr, kId).value_or("").empty();
    for (size_t i = 0; i < good.size(); ++i)
      for (const int x : {0x01, 0x3f, 0x40, 0x80, 0xc0, 0xff}) {
        std::string m = good;
        m[i] = static_cast<char>(m[i] ^ x);
        (void)hostnames::ParsePtrReply(m, kAddr, std::nullopt);
        (void)hostnames::ReadPtrReply(m, kAddr);
      }
  }
  EXPECT_EQ(named, 2u);  // only the whole replies
  for (size_t n = 0; n <= nb.size(); ++n) (void)hostnames::ParseNbstatReply(nb.substr(0, n), kId);
  for (size_t i = 0; i < nb.size(); ++i)
    for (const int x : {0x01, 0x3f, 0x80, 0xc0, 0xff}) {
      std::string m = nb;
      m[i] = static_cast<char>(m[i] ^ x);
      (void)hostnames::ParseNbstatReply(m, kId);
    }
}

}  // namespace
