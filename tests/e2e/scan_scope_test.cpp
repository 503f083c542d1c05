// Which interfaces the scans use, on real interfaces made in namespaces of the test's own
// (veth links named as Debian and Ubuntu name them: ens18, eno1, beside eth0): the built-in
// name rule unchanged, the settings' names and patterns, the exclusions, and what the agent says
// about what it leaves out. Then the real agent: with ens18 alone it says so at start and finds
// nothing there; with scan_interfaces and scan_exclude_interfaces it sweeps exactly the
// networks of the interfaces they leave in, and the status view shows the decision.
#include "vantad/scan/scan_scope.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/vanta_device.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace {

using namespace std::chrono_literals;
using scanscope::TLeftOut;

// The machine of the table: every kind of interface the decision tells apart, each one end of
// a veth pair whose other end sits in `sink`.
void MakeInterfaces(const e2e::Netns& ns, const e2e::Netns& sink) {
  ns.Sh("ip link set lo up");
  // Numbers the far ends, which share one namespace and so need distinct names: ens18 is paired
  // with s0, eno1 with s1, and so on to wlan0 with s7.
  int n = 0;
  const auto link = [&](const std::string& name, const std::string& addr) {
    e2e::Veth(ns.Pid(), name, sink.Pid(), "s" + std::to_string(n++));
    if (!addr.empty()) ns.Sh("ip addr add " + addr + " dev " + name);
  };
  link("ens18", "10.0.0.5/24");
  link("eno1", "192.168.7.2/24");
  link("eth0", "10.1.0.2/24");
  link("eno2", "192.168.8.2/24");
  // Taken down after it got its address, which an IPv4 link keeps while down. The case that lists
  // eno2 therefore meets a usable network whose one obstacle is the link state.
  ns.Sh("ip link set eno2 down");
  link("ens19", "");             // no IPv4 network
  // A /8 spans 16,777,216 addresses. The /16 of docker0 below, with 65,536, is expected to be
  // scanned once listed, so the two lie on either side of the size limit.
  link("ens20", "10.60.0.1/8");  // larger than the scan walks
  link("docker0", "172.17.0.1/16");
  link("wlan0", "10.53.0.1/24");  // wireless, as the test's stand-in for sysfs says
}

// Goes by the name because a veth end is a wired device to the kernel, whatever it is called. The
// table hands the same function to Decide and to Warnings, so both judge wlan0 alike.
bool Wireless(const std::string& name) {
  return name == "wlan0";
}

// Puts a whole decision on one line for failure messages, such as "lo=name rule eth0=scanned ", so
// that a wrong entry is seen among its neighbours.
std::string Decision(const std::vector<scanscope::TEntry>& d) {
  std::string out;
  for (const auto& e : d)
    out += e.itf.name + "=" + (e.Scanned() ? "scanned" : scanscope::LeftOutText(e.why)) + " ";
  return out;
}

// The interfaces are made and listed once. Each case then filters that list in memory and runs the
// decision on it, so a case can describe a smaller machine without making new links.
TEST(ScanScope, InterfacesByTheNameRuleOrTheSettings) {
  e2e::Netns ns, sink;
  MakeInterfaces(ns, sink);
  std::vector<TInterface> all;
  // The listing has to run inside the namespace, since a process sees the interfaces of its own
  // namespace only. The result comes back through `all`, which the later steps use from outside.
  ASSERT_TRUE(e2e::InNetns(ns.Pid(), [&] { return ListInterfaces(all, nullptr); }));

  const struct {
    const char* name;
    std::vector<std::string> only, exclude;
    std::set<std::string> present;  // empty: every interface of the machine
    // Interface -> its reason ("" scanned); interfaces not named must not be listed.
    std::map<std::string, TLeftOut> want;
    // The exact warnings, in order. An interface that is down, has no address or is too large gets
    // no line of its own in these cases. A proposed setting repeats what is scanned already: it
    // says "eth0, ens18" and not just "ens18", because scan_interfaces replaces the name rule and
    // eth0 would otherwise drop out.
    std::vector<std::string> said;
  } cases[] = {
      {"neither setting: the built-in rule as it was",
       {},
       {},
       {},
       {{"lo", TLeftOut::kNameRule},
        {"ens18", TLeftOut::kNameRule},
        {"eno1", TLeftOut::kNameRule},
        {"eth0", TLeftOut::kNone},
        {"eno2", TLeftOut::kNameRule},
        {"ens19", TLeftOut::kNameRule},
        {"ens20", TLeftOut::kNameRule},
        {"docker0", TLeftOut::kNameRule},
        {"wlan0", TLeftOut::kNameRule}},
       {"ens18 (10.0.0.5/24) left out by the name rule; set scan_interfaces = eth0, ens18 to "
        "scan it",
        "eno1 (192.168.7.2/24) left out by the name rule; set scan_interfaces = eth0, eno1 to "
        "scan it"}},
      {"ens18 alone: the example of the start-up line",
       {},
       {},
       {"lo", "ens18"},
       {{"lo", TLeftOut::kNameRule}, {"ens18", TLeftOut::kNameRule}},
       {"ens18 (10.0.0.5/24) left out by the name rule; set scan_interfaces = ens18 to scan it"}},
      {"patterns replace the rule: exactly what is listed, up, wired and on a usable network",
       {"ens*", "eno1"},
       {},
       {},
       {{"lo", TLeftOut::kNotListed},
        {"ens18", TLeftOut::kNone},
        {"eno1", TLeftOut::kNone},
        {"eth0", TLeftOut::kNotListed},
        {"eno2", TLeftOut::kNotListed},
        {"ens19", TLeftOut::kNoIPv4},
        {"ens20", TLeftOut::kTooLarge},
        {"docker0", TLeftOut::kNotListed},
        {"wlan0", TLeftOut::kNotListed}},
       {"eth0 (10.1.0.2/24) left out: not in scan_interfaces; add it there to scan it"}},
      {"listed but down, wireless or loopback",
       {"ens18", "eno2", "wlan0", "lo", "docker0"},
       {},
       {"lo", "ens18", "eno2", "wlan0", "docker0"},
       {{"lo", TLeftOut::kLoopback},
        {"ens18", TLeftOut::kNone},
        {"eno2", TLeftOut::kDown},
        {"wlan0", TLeftOut::kWireless},
        {"docker0", TLeftOut::kNone}},
       {}},
      {"an exclusion takes from the built-in rule too: nothing left to scan",
       {},
       {"eth*"},
       {"lo", "ens18", "eth0", "wlan0"},
       {{"lo", TLeftOut::kNameRule},
        {"ens18", TLeftOut::kNameRule},
        {"eth0", TLeftOut::kExcluded},
        {"wlan0", TLeftOut::kNameRule}},
       {"ens18 (10.0.0.5/24) left out by the name rule; set scan_interfaces = ens18 to scan it",
        "eth0 (10.1.0.2/24) left out by scan_exclude_interfaces"}},
      {"an exclusion wins over a listed pattern",
       {"en*"},
       {"ens20", "eno?"},
       {"ens18", "ens20", "eno1", "eno2"},
       {{"ens18", TLeftOut::kNone},
        {"ens20", TLeftOut::kExcluded},
        {"eno1", TLeftOut::kExcluded},
        {"eno2", TLeftOut::kExcluded}},
       {"eno1 (192.168.7.2/24) left out by scan_exclude_interfaces"}},
      {"no wired network at all: one line with every reason",
       {},
       {},
       {"lo", "wlan0", "docker0"},
       {{"lo", TLeftOut::kNameRule},
        {"docker0", TLeftOut::kNameRule},
        {"wlan0", TLeftOut::kNameRule}},
       {"no interface is scanned (lo: name rule, docker0: name rule, wlan0: name rule); set "
        "scan_interfaces to the interfaces to scan"}},
      {"a listed name that is not there",
       {"ens81"},
       {},
       {"lo", "ens18"},
       {{"lo", TLeftOut::kNotListed}, {"ens18", TLeftOut::kNotListed}},
       {"ens18 (10.0.0.5/24) left out: not in scan_interfaces; add it there to scan it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TInterface> ifs;
    // Walks `all` and not the set, which keeps the order of the listing. The line with every
    // reason depends on it: it expects lo, docker0, wlan0, where the sorted set would give
    // docker0, lo, wlan0.
    for (const auto& i : all)
      if (c.present.empty() || c.present.count(i.name)) ifs.push_back(i);
    // Made anew for each case, so no pattern carries over from the one before.
    TScanSettings s;
    s.scan_interfaces = c.only;
    s.scan_exclude_interfaces = c.exclude;
    const auto decided = scanscope::Decide(ifs, s, Wireless);
    // Equal sizes, together with the lookup of each entry below, make the match exact in both
    // directions: nothing extra is listed and nothing expected is missing. A failed ASSERT leaves
    // the test function, so the cases after it do not run.
    ASSERT_EQ(decided.size(), c.want.size()) << Decision(decided);
    for (const auto& e : decided) {
      const auto it = c.want.find(e.itf.name);
      // Must stop the test here, because the next check dereferences the iterator.
      ASSERT_NE(it, c.want.end()) << e.itf.name;
      // Compared as text, so that a mismatch prints the two reasons in words.
      EXPECT_EQ(scanscope::LeftOutText(e.why), std::string(scanscope::LeftOutText(it->second)))
          << e.itf.name << ": " << Decision(decided);
    }
    EXPECT_EQ(scanscope::Warnings(decided, Wireless), c.said);
    // Either list alone is enough. With only "eth*" excluded this is true, although ens18 is still
    // left out by the name rule.
    EXPECT_EQ(scanscope::ByTheSettings(s), !c.only.empty() || !c.exclude.empty());
  }
}

// A pattern has to cover the whole name: "ens18" does not take in ens180. An empty pattern matches
// nothing, not even an empty name, and does not keep the patterns after it from being tried.
TEST(ScanScope, PatternsAreShellPatterns) {
  const struct {
    std::vector<std::string> patterns;
    const char* name;
    bool match;
  } cases[] = {
      {{"ens18"}, "ens18", true},   {{"ens18"}, "ens180", false},
      {{"ens*"}, "ens3", true},     {{"en?1"}, "eno1", true},
      {{"eno[12]"}, "eno2", true},  {{"eno[12]"}, "eno3", false},
      {{"", "eth0"}, "eth0", true}, {{""}, "", false},
      {{"*"}, "wlan0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(scanscope::Matches(c.patterns, c.name), c.match) << c.name;
}

// The agent's namespace: its interfaces, each a veth pair to a host that answers pings at .7.
struct Site {
  // Held by pointer, so a namespace stays where it is while the vector grows. Both tests declare
  // the Site before the Agent, so the hosts outlive the agent.
  std::vector<std::unique_ptr<e2e::Netns>> hosts;
  void Wire(pid_t agent, const std::string& ifname, const std::string& net) {
    hosts.push_back(std::make_unique<e2e::Netns>());
    e2e::Netns& h = *hosts.back();
    e2e::Veth(h.Pid(), "eth0", agent, ifname);
    h.Sh("ip link set lo up && ip addr add " + net + ".7/24 dev eth0");
    e2e::ShIn(agent, "ip addr add " + net + ".5/24 dev " + ifname);
  }
};

boost::json::object ScanFacts(pid_t ns) {
  const auto r = e2e::HttpIn(ns, 9102, "GET", "/status.json?limit=0");
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(r.body, ec);
  // The order matters: the body must have parsed and be an object before its members are looked
  // up. ADD_FAILURE does not stop the test, so the caller goes on with an empty object, whose at()
  // throws for a missing key and ends the test there.
  if (ec || !v.is_object() || !v.as_object().contains("scan")) {
    ADD_FAILURE() << "no scan facts in " << r.body;
    return {};
  }
  return v.as_object().at("scan").as_object();
}

// Asks from inside the agent's namespace. A reply without a device list gives an empty vector.
std::vector<std::string> ListedAddresses(pid_t ns) {
  TQORDeviceScanResult r;
  qjson::Read(e2e::HttpIn(ns, 9101, "GET", "/zebdevs/DevicesFound.QORT").body, r);
  std::vector<std::string> out;
  if (r.Devices)
    for (const auto& d : *r.Devices) out.push_back(d.Ip);
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// To be called before the agent is started, as both tests do.
void QuickScans(e2e::Agent& a) {
  a.AddSetting("arp_passes = 1");
  a.AddSetting("arp_pause_ms = 200");
  a.AddSetting("icmp_wait_ms = 500");
  a.AddSetting("onvif_wait_ms = 200");
  // An address on the agent's own loopback, so the test does not depend on a network outside.
  a.AddSetting("mac_vendors_download_url = https://127.0.0.1:1/mac-vendor.txt");
}

TEST(ScanScope, AgentSaysWhatTheNameRuleLeavesOutAndScansNothingThere) {
  Site site;
  e2e::Agent a;
  QuickScans(a);
  e2e::StartAgentWired(a, {}, [&](pid_t ns) {
    e2e::ShIn(ns, "ip link set lo up");
    site.Wire(ns, "ens18", "10.0.0");
  });
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), 9101)) << a.Output();
  ASSERT_TRUE(a.WaitOutput("ARP SCAN end", 60s)) << a.Output();
  // Copied only after the end of an ARP scan was printed, so the checks for missing text below do
  // not pass merely because nothing had run yet.
  const std::string out = a.Output();
  SCOPED_TRACE(out);
  EXPECT_NE(out.find("scan: ens18 (10.0.0.5/24) left out by the name rule; set scan_interfaces = "
                     "ens18 to scan it"),
            std::string::npos);
  EXPECT_NE(out.find("ARP SCAN: Ignore: ens18"), std::string::npos);
  EXPECT_EQ(out.find("ICMP start"), std::string::npos);
  // The host at .7 exists and is wired to ens18, so its absence comes from the decision and not
  // from an empty network.
  EXPECT_FALSE(Has(ListedAddresses(a.Pid()), "10.0.0.7"));

  const auto scan = ScanFacts(a.Pid());
  EXPECT_EQ(scan.at("rule"), "name rule");
  EXPECT_TRUE(scan.at("scanned").as_array().empty());
  // Without this flag the loop would pass on a list that lacks ens18, since its checks run for
  // that entry alone.
  bool seen = false;
  for (const auto& i : scan.at("left_out").as_array()) {
    if (i.at("name") != "ens18") continue;
    seen = true;
    EXPECT_EQ(i.at("address"), "10.0.0.5/24");
    EXPECT_EQ(i.at("reason"), "name rule");
  }
  EXPECT_TRUE(seen);
  // Discovery is bound even though no interface is scanned.
  EXPECT_EQ(scan.at("discovery").at("state"), "bound");
  EXPECT_TRUE(scan.at("discovery").at("error").is_null());
}

TEST(ScanScope, AgentScansExactlyTheListedInterfacesLessTheExcludedOnes) {
  Site site;
  e2e::Agent a;
  QuickScans(a);
  // The patterns take in ens18, eth0 and eth1, and the exclusion then removes eth1. lo matches
  // neither pattern, hence its reason at the end of the test.
  a.AddSetting("scan_interfaces = ens*, eth*");
  a.AddSetting("scan_exclude_interfaces = eth1");
  e2e::StartAgentWired(a, {}, [&](pid_t ns) {
    e2e::ShIn(ns, "ip link set lo up");
    site.Wire(ns, "ens18", "10.0.0");
    site.Wire(ns, "eth0", "10.1.0");
    site.Wire(ns, "eth1", "10.2.0");
  });
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), 9101)) << a.Output();
  ASSERT_TRUE(a.WaitOutput("ARP SCAN end", 60s)) << a.Output();
  const std::string out = a.Output();
  SCOPED_TRACE(out);
  for (const char* line : {"scan: eth1 (10.2.0.5/24) left out by scan_exclude_interfaces",
                           "Using network range 10.0.0.5/24 for interface ens18",
                           "Using network range 10.1.0.5/24 for interface eth0",
                           "ARP SCAN: Ignore: eth1", "ARP SCAN: Ignore: lo"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // With scan_interfaces set the name rule decides nothing, so its wording must not appear for any
  // interface.
  EXPECT_EQ(out.find("left out by the name rule"), std::string::npos);
  // Each sweep keeps to its own interface's network: the excluded one is not swept from
  // another.
  const auto listed = ListedAddresses(a.Pid());
  EXPECT_TRUE(Has(listed, "10.0.0.7"));
  EXPECT_TRUE(Has(listed, "10.1.0.7"));
  // This host is up and wired like the other two, and the agent has an address on its network;
  // only the exclusion keeps it off the list.
  EXPECT_FALSE(Has(listed, "10.2.0.7"));

  const auto scan = ScanFacts(a.Pid());
  EXPECT_EQ(scan.at("rule"), "settings");
  std::vector<std::string> scanned;
  for (const auto& i : scan.at("scanned").as_array())
    scanned.push_back(std::string(i.at("name").as_string()));
  // Compares order as well as content: ens18 was wired first.
  EXPECT_EQ(scanned, (std::vector<std::string>{"ens18", "eth0"}));
  std::map<std::string, std::string> left;
  for (const auto& i : scan.at("left_out").as_array())
    left[std::string(i.at("name").as_string())] = std::string(i.at("reason").as_string());
  // A missing interface reads as an empty string here, which fails the comparison instead of
  // throwing.
  EXPECT_EQ(left["eth1"], "scan_exclude_interfaces");
  EXPECT_EQ(left["lo"], "not in scan_interfaces");
}

}  // namespace
