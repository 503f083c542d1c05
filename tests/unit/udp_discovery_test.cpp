// The discovery listener on loopback: what counts as a request or a reply, what is dropped,
// and that it keeps serving through bad and flooding input. The protocol's own port and its
// broadcasts are exercised between network namespaces by the end-to-end tests; here each
// test listens on a port of its own.
#include "vantad/scan/udp_discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qorlibs/license.h"
#include "qorlibs/seal/seal.h"
#include "tests/support/logged_dir.h"
#include "vantad/base/log.h"
#include "vantad/scan/devscan.h"

namespace {

using namespace std::chrono_literals;

TEST(HostInfo, SplitsAtEveryColon) {
  struct Case {
    const char* text;
    const char* host;
    int64_t port;
  } const cases[] = {
      {"10.0.0.5:59039", "10.0.0.5", 59039},
      {"10.0.0.5", "", 0},
      {"host:abc", "host", 0},
      {"a:1:2", "a", 1},
      {":7", "", 7},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [host, port] = HostInfo(c.text);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// A UDP socket bound to a loopback address of the test's choosing.
struct Peer {
  explicit Peer(const std::string& ip, uint16_t port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  void SendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram, or empty text after `limit`.
  std::string Receive(std::chrono::milliseconds limit = 3s) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    std::string buf(65536, '\0');
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  int fd = -1;
  bool ok = false;
};

struct Listener {
  explicit Listener(uint16_t port) : scan(me, myid), port(port) {
    myid.Change([&](TQORDeviceScanMyId& m) {
      m.Devid = me.Get()->DevId;
      m.ClienteId = me.Get()->ClienteId;
      m.App = "vantad";
    });
    scan.Init(port);
    for (int i = 0; i < 200 && !scan.ListenOk; ++i) std::this_thread::sleep_for(10ms);
  }
  bool Listed(const std::string& ip) {
    const auto list = scan.CopyDevices();
    if (!list) return false;
    for (const auto& d : *list)
      if (d.Ip == ip) return true;
    return false;
  }
  size_t Count() {
    const auto list = scan.CopyDevices();
    return list ? list->size() : 0;
  }
  // Waits until a request sent from `p` is answered at its own port: everything sent before
  // it has been handled. A request that meets a full receive buffer is lost, as on a real
  // network, so it is sent again.
  bool Answers(const Peer& p, uint16_t reply_port) {
    for (int i = 0; i < 10; ++i) {
      p.SendTo(port, C_Encrypt_String(R"({"port":)" + std::to_string(reply_port) + "}"));
      if (!p.Receive(1s).empty()) return true;
    }
    return false;
  }
  testsupport::LoggedDir log;
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan;
  uint16_t port;
};

TEST(DiscoveryListener, RequestsAreAnsweredAtTheirPortRepliesAreListed) {
  Listener l(39101);
  ASSERT_TRUE(l.scan.ListenOk);
  Peer asker("127.0.0.21", 39102), device("127.0.0.22");
  ASSERT_TRUE(asker.ok && device.ok);
  // A request names the reply port; the answer is the agent's description, sealed.
  asker.SendTo(l.port, C_Encrypt_String(R"({"port":39102,"tick":1})"));
  const std::string answer = C_DeCrypt_String(asker.Receive());
  TQORDeviceScanMyId got;
  ASSERT_TRUE(qjson::Read(answer, got)) << answer;
  EXPECT_EQ(got.Devid, l.me.Get()->DevId);
  EXPECT_EQ(got.App, "vantad");
  EXPECT_GT(got.Tick, 0);
  EXPECT_EQ(answer.find("\"port\""), std::string::npos);
  EXPECT_FALSE(l.Listed("127.0.0.21"));  // a request does not list its sender

  // A reply, and a text with "port": null, list their sender by its address.
  device.SendTo(l.port, C_Encrypt_String(R"({"ip":"1.1.1.1","devid":55,"app":"cam","port":null})"));
  ASSERT_TRUE(l.Answers(asker, 39102));
  const auto list = l.scan.CopyDevices();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Ip, "127.0.0.22");
  EXPECT_EQ((*list)[0].Devid, 55);
  EXPECT_TRUE((*list)[0].FromBroadcast);
  EXPECT_FALSE((*list)[0].Port.has_value());
}

TEST(DiscoveryListener, BadDatagramsAreDroppedOrListedWithoutMembers) {
  Listener l(39111);
  ASSERT_TRUE(l.scan.ListenOk);
  Peer asker("127.0.0.31", 39112);
  ASSERT_TRUE(asker.ok);
  std::string deep(1500, '[');
  deep += std::string(1500, ']');
  std::string many = "{";
  for (int i = 0; i < 300; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many += "}";
  struct Case {
    const char* name;
    std::string bytes;
    bool listed;  // opens: listed as a reply without members
  } const cases[] = {
      {"empty", "", false},
      {"8192 bytes of hex", std::string(8192, 'A'), false},
      {"longer than the buffer", std::string(9000, 'B'), false},
      {"valid hex of the wrong length", "ABCDEF", false},
      {"plain JSON", R"({"ip":"x"})", false},
      {"sealed array", C_Encrypt_String("[1,2,3]"), true},
      {"sealed number", C_Encrypt_String("42"), true},
      {"sealed deep nesting", C_Encrypt_String(deep), true},
      {"sealed many keys", C_Encrypt_String(many), true},
      {"sealed text that is not JSON", C_Encrypt_String("not json"), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.0.0." + std::to_string(40 + n++);
    Peer p(ip);
    ASSERT_TRUE(p.ok);
    p.SendTo(l.port, c.bytes);
    ASSERT_TRUE(l.Answers(asker, 39112));
    EXPECT_EQ(l.Listed(ip), c.listed);
  }
  EXPECT_TRUE(l.log.Logged("qor_disc_udp_listen@90 decript error: ABCDEF"));
  EXPECT_TRUE(l.log.Logged(R"(qor_disc_udp_listen@90 decript error: {"ip":"x"})"));

  // Texts larger than a datagram can carry, handed to the handler directly.
  std::string huge = "{";
  for (int i = 0; i < 100000; ++i) huge += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  huge += "}";
  TUdpDiscovery handler({&l.scan, nullptr, nullptr, 0});
  handler.HandleDatagram(C_Encrypt_String(huge), "127.0.0.60", 1);
  handler.HandleDatagram(C_Encrypt_String(std::string(100000, '[')), "127.0.0.61", 1);
  EXPECT_TRUE(l.Listed("127.0.0.60"));
  EXPECT_TRUE(l.Listed("127.0.0.61"));
}

// A flood of junk datagrams, far more than the 2 MiB log could hold one line each: the lines
// of the kind stop at ten, the rest are counted, and nothing logged before is truncated away.
TEST(DiscoveryListener, AJunkFloodLogsTenLinesAndKeepsTheLogInPlace) {
  testsupport::LoggedDir log;
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  TUdpDiscovery handler({&scan, nullptr, nullptr, 0});
  vlog::Logf("before the flood");
  const uint64_t suppressed = vlog::Counts().suppressed;
  constexpr int kFlood = 50000;
  const std::string junk(48, 'Z');
  for (int i = 0; i < kFlood; ++i) handler.HandleDatagram(junk, "127.0.0.90", 1);
  EXPECT_EQ(vlog::Counts().suppressed - suppressed, static_cast<uint64_t>(kFlood - 10));
  const std::string text = log.Log();
  EXPECT_NE(text.find("before the flood\n"), std::string::npos) << "still in the file";
  EXPECT_EQ(log.Count("qor_disc_udp_listen@90 decript error: " + junk + "\n"), 10u);
  EXPECT_LT(text.size(), 4096u);
  EXPECT_FALSE(scan.CopyDevices().has_value());
}

// The destination ports of the UDP datagrams that reach `ip` within `limit`, seen through a raw
// socket, which gets a copy of every UDP datagram of the namespace whatever its port (port 0
// included, which no socket can be bound to).
std::vector<uint16_t> PortsSentTo(int raw, const std::string& ip, std::chrono::milliseconds limit) {
  std::vector<uint16_t> out;
  in_addr want{};
  inet_pton(AF_INET, ip.c_str(), &want);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string buf(65536, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{raw, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(raw, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 28) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
    const size_t ihl = (b[0] & 0x0f) * 4u;
    if (static_cast<size_t>(n) < ihl + 8 || std::memcmp(b + 16, &want, 4) != 0) continue;
    out.push_back(static_cast<uint16_t>(b[ihl + 2] << 8 | b[ihl + 3]));
  }
  return out;
}

TEST(DiscoveryListener, ARequestNamingAPortNoDatagramCanReachIsNotAnswered) {
  testsupport::LoggedDir log;
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  TUdpDiscovery handler({&scan, [&] { return *myid.Get(); }, nullptr, 0});
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const std::string asker = "127.0.0.81";
  for (const int64_t port :
       {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{65536 + 39142}, int64_t{1} << 40}) {
    SCOPED_TRACE(port);
    handler.HandleDatagram(C_Encrypt_String(R"({"port":)" + std::to_string(port) + "}"), asker,
                           39143);
    EXPECT_EQ(PortsSentTo(raw, asker, std::chrono::milliseconds(200)), std::vector<uint16_t>{});
  }
  // The same request with a usable port is answered there, and never at the sender's port.
  handler.HandleDatagram(C_Encrypt_String(R"({"port":39142})"), asker, 39143);
  EXPECT_EQ(PortsSentTo(raw, asker, std::chrono::milliseconds(300)), std::vector<uint16_t>{39142});
  close(raw);
  EXPECT_FALSE(scan.CopyDevices().has_value()) << "requests list nobody";
}

TEST(DiscoveryListener, AFloodGrowsTheListOnlyBySenders) {
  Listener l(39121);
  ASSERT_TRUE(l.scan.ListenOk);
  Peer asker("127.0.0.71", 39122);
  ASSERT_TRUE(asker.ok);
  const std::string reply = C_Encrypt_String(R"({"app":"flood","devid":9})");
  constexpr int kSenders = 5, kEach = 10000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      Peer p("127.0.0." + std::to_string(80 + s));
      for (int i = 0; i < kEach; ++i) p.SendTo(l.port, i % 2 ? reply : std::string("garbage"));
    });
  for (auto& t : senders) t.join();
  // Datagrams the kernel dropped under the flood are lost, as on a real network; what counts
  // is that the listener still serves and the list holds one entry per sender at most.
  ASSERT_TRUE(l.Answers(asker, 39122));
  EXPECT_LE(l.Count(), static_cast<size_t>(kSenders));
  EXPECT_GE(l.Count(), 1u);
}

}  // namespace
