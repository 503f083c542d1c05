// The pure pieces of the server's request checks: which Host values name a listener (the
// operator listener's defence against DNS rebinding), and how the set of the machine's own
// addresses is read again (often enough for new interfaces, never once per accept).
#include "vantad/http/request_checks.h"

#include <gtest/gtest.h>

#include "vantad/http/local_addresses.h"

namespace {

namespace ip = boost::asio::ip;

TEST(HostCheck, NamesOfTheListenerAndNoOther) {
  const vhttp::HostNames names{{"ops.site.example", "[fd00::5]", "panel:8080"}};
  const ip::address local = ip::make_address("10.9.0.1");
  const ip::address local_mapped = ip::make_address("::ffff:10.9.0.1");
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:9102", true},
      {"LocalHost:9102", true},
      {"localhost.:9102", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9102", true},
      {"[::1]", true},
      {"[::1]:9102", true},
      {"[0:0:0:0:0:0:0:1]:9102", true},
      {"10.9.0.1", true},  // the address the connection came in on
      {"10.9.0.1:9102", true},
      {"ops.site.example", true},
      {"OPS.site.example:9102", true},
      {"[fd00::5]:9102", true},
      {"panel:8080", true},  // an entry with its port matches that port only
      {"panel:8081", false},
      {"rebind.attacker.example:9102", false},
      {"rebind.attacker.example", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.nip.io", false},
      {"ops.site.example.attacker.example", false},
      {"x.ops.site.example", false},
      {"10.9.0.2:9102", false},
      {"127.0.0.2", false},
      {"::1", false},  // IPv6 only in brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:abc", false},
      {"127.0.0.1:9102:1", false},
      {"", false},
      {":9102", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vhttp::HostAllowed(c.host, local, names), c.allowed) << c.host;
    EXPECT_EQ(vhttp::HostAllowed(c.host, local_mapped, names), c.allowed) << c.host << " (mapped)";
  }
  // Without names configured, only the listener's own address and loopback.
  EXPECT_TRUE(vhttp::HostAllowed("[fd00::9]:9102", ip::make_address("fd00::9"), {}));
  EXPECT_FALSE(vhttp::HostAllowed("ops.site.example", local, {}));
}

TEST(LocalAddresses, ReadAgainOnAMissAtMostOnceASecondAndEvery30s) {
  using namespace std::chrono_literals;
  int reads = 0;
  std::vector<ip::address> set = {ip::make_address("10.9.0.1")};
  vhttp::LocalAddresses own([&] {
    ++reads;
    return set;
  });
  const auto t0 = vhttp::LocalAddresses::Clock::now();
  EXPECT_TRUE(own.Contains(ip::make_address("127.0.0.5"), t0));
  EXPECT_TRUE(own.Contains(ip::make_address("::1"), t0));
  EXPECT_TRUE(own.Contains(ip::make_address("::ffff:127.0.0.1"), t0));
  EXPECT_EQ(reads, 0);  // loopback needs no reading
  EXPECT_TRUE(own.Contains(ip::make_address("10.9.0.1"), t0));
  EXPECT_TRUE(own.Contains(ip::make_address("::ffff:10.9.0.1"), t0));
  EXPECT_EQ(reads, 1);
  // An address given to an interface later: a flood of misses reads once a second at most.
  set.push_back(ip::make_address("10.9.0.7"));
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(own.Contains(ip::make_address("10.9.0.7"), t0 + 500ms));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(own.Contains(ip::make_address("10.9.0.7"), t0 + 1500ms));
  EXPECT_EQ(reads, 2);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(own.Contains(ip::make_address("10.9.0.8"), t0 + 2s));
  EXPECT_EQ(reads, 2);
  // An address taken away is forgotten at the next periodic reading.
  set = {ip::make_address("10.9.0.7")};
  EXPECT_TRUE(own.Contains(ip::make_address("10.9.0.1"), t0 + 20s));
  EXPECT_FALSE(own.Contains(ip::make_address("10.9.0.1"), t0 + 32s));
  EXPECT_EQ(reads, 3);
  // The real reading lists loopback among the interfaces' addresses.
  const auto real = vhttp::LocalAddresses::InterfaceAddresses();
  EXPECT_NE(std::find(real.begin(), real.end(), ip::make_address("127.0.0.1")), real.end());
}

}  // namespace
