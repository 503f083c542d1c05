// The ICMP sweep on real networks of namespaces: a scanner plugged into a switch with hosts
// whose kernels answer echo (one told not to), a second small network, a large one and
// tunnel-named ones that must not be swept; host names from a real DNS server (dnsmasq) and
// from the test's own mDNS and NetBIOS responders. The hosts found must be exactly those that
// fping finds in the same namespace, with the neighbour table's MACs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/paths.h"
#include "tests/e2e/lan.h"
#include "tests/support/logged_dir.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/host_names.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using e2e::OutputIn;

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

// A UDP responder of the test in a host's namespace: answers what `answer` makes of each query.
class Responder {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string&)>;
  Responder(pid_t ns, uint16_t port, Answer answer)
      : sock_(ns, port), answer_(std::move(answer)), thread_([this] { Serve(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  int Queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      const auto d = sock_.Receive(50ms);
      if (!d) continue;
      ++queries_;
      if (const auto r = answer_(d->bytes)) sock_.SendTo(d->from_ip, d->from_port, *r);
    }
  }
  e2e::UdpSocket sock_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

void Put16(std::string& s, int v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

std::string Encoded(const std::string& dotted) {
  std::string out;
  std::istringstream in(dotted);
  for (std::string label; std::getline(in, label, '.');) {
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back('\0');
  return out;
}

// A unicast mDNS answer as a responder gives it: the query repeated, then the PTR record.
std::optional<std::string> MdnsAnswer(const std::string& q, const std::string& name) {
  if (q.size() < 12) return std::nullopt;
  std::string r = q;
  r[2] = '\x84';
  r[3] = 0;
  r[7] = 1;
  const std::string rd = Encoded(name);
  Put16(r, 0xc00c);
  Put16(r, 12);
  Put16(r, 0x8001);
  r += std::string("\x00\x00\x00\x78", 4);
  Put16(r, static_cast<int>(rd.size()));
  return r + rd;
}

// A node status answer with a group name before the machine's own unique name.
std::optional<std::string> NbstatAnswer(const std::string& q, const std::string& name) {
  if (q.size() < 12 + 34) return std::nullopt;
  std::string r = q.substr(0, 2);
  Put16(r, 0x8400);
  Put16(r, 0);
  Put16(r, 1);
  Put16(r, 0);
  Put16(r, 0);
  r += q.substr(12, 34);
  Put16(r, 0x21);
  Put16(r, 1);
  r += std::string(4, '\0');
  Put16(r, 1 + 2 * 18 + 46);
  r.push_back(2);
  for (const auto& [n, flags] :
       {std::pair<std::string, int>{"WORKGROUP", 0x8400}, {name, 0x0400}}) {
    std::string padded = n;
    padded.resize(15, ' ');
    r += padded;
    r.push_back('\0');
    Put16(r, flags);
  }
  return r + std::string(46, '\0');
}

std::string Mac(int net, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:ab:cd:00:%02x:%02x", net, n);
  return buf;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The networks of the sweep. The scanner has eth0 10.31.0.1/24 on a switch with hosts
// 10.31.0.<n>, eth1 10.32.0.1/24 straight to host 10.32.0.2, and, to a host that answers on all
// of them, eth2 in a /16 and tun0, tap0 and lo0 in small networks, none of which is swept.
// Every request leaves with the address of eth0, so 10.32.0.2 answers through its default
// route, the scanner, as a host behind a gateway would.
class SweepNet {
 public:
  explicit SweepNet(const std::vector<int>& hosts, bool extras = true) {
    switch_.Sh("ip link add br0 type bridge && ip link set br0 up");
    scanner_.Sh("ip link set lo up");
    Plug(scanner_, 1);
    for (const int n : hosts) {
      auto h = std::make_unique<e2e::Netns>();
      Plug(*h, n);
      hosts_[n] = std::move(h);
    }
    if (!extras) return;
    e2e::Veth(scanner_.Pid(), "eth1", net32_.Pid(), "eth0");
    scanner_.Sh("ip addr add 10.32.0.1/24 dev eth1");
    net32_.Sh("ip link set eth0 down && ip link set eth0 address " + Mac(0x32, 2) +
              " && ip link set eth0 up && ip addr add 10.32.0.2/24 dev eth0 && "
              "ip route add default via 10.32.0.1");
    const struct {
      const char *here, *there, *mine, *theirs;
    } far[] = {{"eth2", "b0", "10.40.0.1/16", "10.40.0.2/16"},
               {"tun0", "t0", "10.50.0.1/24", "10.50.0.2/24"},
               {"tap0", "p0", "10.52.0.1/28", "10.52.0.2/28"},
               {"lo0", "l0", "10.51.0.1/24", "10.51.0.2/24"}};
    for (const auto& f : far) {
      e2e::Veth(scanner_.Pid(), f.here, far_.Pid(), f.there);
      scanner_.Sh(std::string("ip addr add ") + f.mine + " dev " + f.here);
      far_.Sh(std::string("ip addr add ") + f.theirs + " dev " + f.there);
    }
  }

  pid_t Scanner() const { return scanner_.Pid(); }
  pid_t Host(int n) const { return hosts_.at(n)->Pid(); }
  void Sh(int n, const std::string& cmd) const { hosts_.at(n)->Sh(cmd); }

 private:
  void Plug(const e2e::Netns& ns, int n) {
    const std::string port = "s" + std::to_string(n);
    e2e::Veth(ns.Pid(), "eth0", switch_.Pid(), port);
    switch_.Sh("ip link set " + port + " master br0");
    ns.Sh("ip link set lo up && ip link set eth0 down && ip link set eth0 address " + Mac(0x31, n) +
          " && ip link set eth0 up && ip addr add 10.31.0." + std::to_string(n) + "/24 dev eth0");
  }

  e2e::Netns switch_, scanner_, net32_, far_;
  std::map<int, std::unique_ptr<e2e::Netns>> hosts_;
};

// A DNS server in host namespace `ns`, listening on `ip`:`port`, with the given PTR records;
// ready when its constructor returns.
class Dnsmasq {
 public:
  Dnsmasq(pid_t ns, pid_t asker, const std::string& ip, uint16_t port,
          const std::vector<std::pair<std::string, std::string>>& ptrs) {
    std::vector<std::string> words = {"nsenter",
                                      "-t",
                                      std::to_string(ns),
                                      "-n",
                                      "--",
                                      "dnsmasq",
                                      "--no-daemon",
                                      "--conf-file=/dev/null",
                                      "--no-resolv",
                                      "--no-hosts",
                                      "--bogus-priv",
                                      "--port=" + std::to_string(port),
                                      "--listen-address=" + ip,
                                      "--bind-interfaces",
                                      "--log-facility=-"};
    for (const auto& [addr, name] : ptrs) words.push_back("--ptr-record=" + addr + "," + name);
    pid_ = e2e::SpawnQuiet(words);
    // Ready once it answers the first record from the asking namespace.
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    e2e::UdpSocket s(asker, 0);
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      s.SendTo(ip, port, hostnames::PtrQuery(7, ntohl(a.s_addr)));
      if (const auto d = s.Receive(200ms)) {
        if (hostnames::ParsePtrReply(d->bytes, ntohl(a.s_addr), 7).value_or("") == ptrs[0].second)
          return;
      }
    }
    e2e::EndProcess(pid_);
    throw std::runtime_error("dnsmasq did not answer");
  }
  ~Dnsmasq() { e2e::EndProcess(pid_); }

 private:
  pid_t pid_ = -1;
};

std::map<std::string, QORDeviceScanType> ByIp(QORDevScan& scan) {
  std::map<std::string, QORDeviceScanType> out;
  if (const auto list = scan.CopyDevices())
    for (const auto& d : *list) out[d.Ip] = d;
  return out;
}

std::set<std::string> IpsIn(const std::map<std::string, QORDeviceScanType>& devs,
                            const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& [ip, d] : devs)
    if (ip.rfind(prefix, 0) == 0) out.insert(ip);
  return out;
}

// Runs the sweep on a thread of the namespace of `ns`, as nobody when `nobody` (only that
// thread changes ids: raw system calls, not glibc's process-wide wrappers; the saved user id
// stays 0 so that it can take them back). Whether Scan_icmp_running was seen true meanwhile.
bool RunSweep(QORDevScan& scan, pid_t ns, bool nobody = false) {
  std::atomic<bool> done{false}, seen{false};
  std::thread watch([&] {
    const auto end = Clock::now() + 30s;
    while (!done && Clock::now() < end) {
      seen = seen || scan.Scan_icmp_running;
      std::this_thread::sleep_for(2ms);
    }
  });
  try {
    e2e::InNetns(ns, [&] {
      if (nobody && syscall(SYS_setresuid, 65534, 65534, -1) != 0)
        throw std::runtime_error("setresuid");
      scan.icmp_run_scan("eth0");
      if (nobody && syscall(SYS_setresuid, 0, 0, 0) != 0) throw std::runtime_error("setresuid");
    });
  } catch (...) {
    done = true;
    watch.join();
    throw;
  }
  done = true;
  watch.join();
  return seen;
}

const qor::TPublished<TQORLicense> kMe;
const qor::TPublished<TQORDeviceScanMyId> kMyId;

TEST(IcmpSweep, FindsWhatFpingFindsWithNeighbourMacsAndNames) {
  testsupport::LoggedDir logged;
  const SweepNet net({2, 3, 4, 5, 6, 7});
  net.Sh(6, "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1");
  const Dnsmasq dns(
      net.Host(2), net.Scanner(), "10.31.0.2", 5300,
      {{"2.0.31.10.in-addr.arpa", "dns-host.lan"}, {"5.0.31.10.in-addr.arpa", "five.lan"}});
  const Responder mdns(net.Host(3), hostnames::kMdnsPort,
                       [](const std::string& q) { return MdnsAnswer(q, "mdns-host.local"); });
  const Responder nbns(net.Host(4), hostnames::kNetbiosPort,
                       [](const std::string& q) { return NbstatAnswer(q, "NBHOST"); });

  QORDevScan scan(kMe, kMyId);
  TScanSettings s;
  s.dns_server = "10.31.0.2:5300";
  scan.SetScanSettings(s);
  const auto t0 = Clock::now();
  EXPECT_TRUE(RunSweep(scan, net.Scanner()));
  const auto took = Clock::now() - t0;
  EXPECT_FALSE(scan.Scan_icmp_running);
  EXPECT_LT(took, 5s);  // a wait of one second for the replies and at most one for the names

  const auto devs = ByIp(scan);
  const std::set<std::string> fping = Lines(
      OutputIn(net.Scanner(), {"fping", "-a", "-g", "10.31.0.0/24"}, std::chrono::seconds(60)));
  EXPECT_EQ(IpsIn(devs, "10.31.0."), fping);
  EXPECT_EQ(fping, (std::set<std::string>{"10.31.0.1", "10.31.0.2", "10.31.0.3", "10.31.0.4",
                                          "10.31.0.5", "10.31.0.7"}));
  // The second small network is swept too; the /16 and the tunnel and lo0 networks are not.
  EXPECT_EQ(IpsIn(devs, "10.32.0."), (std::set<std::string>{"10.32.0.1", "10.32.0.2"}));
  EXPECT_EQ(devs.size(), 8u) << qjson::Marshal(scan.CopyDevices());

  std::map<std::string, std::string> neighbours;  // address → MAC, from the scanner's table
  for (const auto& line : Lines(OutputIn(net.Scanner(), {"cat", "/proc/net/arp"}, 5s))) {
    std::istringstream f(line);
    std::string ip, type, flags, mac;
    if (f >> ip >> type >> flags >> mac && flags == "0x2") neighbours[ip] = Upper(mac);
  }
  for (const auto& [ip, d] : devs) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(d.Icmp);
    EXPECT_GT(d.Time.count(), 0);
    EXPECT_LT(d.Time, 1s);
    EXPECT_FALSE(d.FromBroadcast);
    EXPECT_FALSE(d.Onvif);
    const bool own = ip == "10.31.0.1" || ip == "10.32.0.1";
    EXPECT_EQ(d.Mac, own ? "" : neighbours[ip]);
  }
  EXPECT_EQ(devs.at("10.31.0.2").Mac, "02:AB:CD:00:31:02");
  EXPECT_EQ(devs.at("10.32.0.2").Mac, "02:AB:CD:00:32:02");

  EXPECT_EQ(devs.at("10.31.0.2").Banner, "dns-host.lan");
  EXPECT_EQ(devs.at("10.31.0.3").Banner, "mdns-host.local");
  EXPECT_EQ(devs.at("10.31.0.4").Banner, "NBHOST");
  EXPECT_EQ(devs.at("10.31.0.5").Banner, "five.lan");
  EXPECT_EQ(devs.at("10.31.0.7").Banner, "");
  EXPECT_EQ(devs.at("10.31.0.1").Banner, "");
  EXPECT_GE(mdns.Queries(), 1);
  EXPECT_GE(nbns.Queries(), 1);

  const std::string log = logged.Log();
  EXPECT_EQ(logged.Count("ICMP start"), 1u);
  EXPECT_EQ(logged.Count("ICMP end"), 1u);
  EXPECT_FALSE(logged.Logged("ICMP Scan error"));
  // Positions are places in the sorted list of all addresses swept: 10.32.0.2 comes after the
  // 254 of 10.31.0.0/24.
  const char* const lines[] = {
      R"(\[001\]       10\.31\.0\.1, +[0-9]+(ns|µs|ms), {18}, \n)",
      R"(\[002\]       10\.31\.0\.2, +[0-9]+(ns|µs|ms), 02:ab:cd:00:31:02, dns-host\.lan\n)",
      R"(\[003\]       10\.31\.0\.3, [^,]+, 02:ab:cd:00:31:03, mdns-host\.local\n)",
      R"(\[004\]       10\.31\.0\.4, [^,]+, 02:ab:cd:00:31:04, NBHOST\n)",
      R"(\[007\]       10\.31\.0\.7, [^,]+, 02:ab:cd:00:31:07, \n)",
      R"(\[256\]       10\.32\.0\.2, [^,]+, 02:ab:cd:00:32:02, \n)",
  };
  for (const char* l : lines)
    EXPECT_TRUE(std::regex_search(log, std::regex(l))) << l << "\n" << log;
  const std::regex entry(R"(\[[0-9]{3}\] )");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), entry), std::sregex_iterator()), 8)
      << log;
  EXPECT_FALSE(logged.Logged("[006]"));
}

TEST(IcmpSweep, AnOrdinaryUserSweepsWithDatagramSockets) {
  testsupport::LoggedDir logged;
  const SweepNet net({2, 3}, false);
  e2e::ShIn(net.Scanner(), "sysctl -q -w net.ipv4.ping_group_range='0 2147483647'");
  // Default settings: the DNS server, 8.8.8.8, is out of reach here and its queries fail at once.
  QORDevScan scan(kMe, kMyId);
  const auto t0 = Clock::now();
  RunSweep(scan, net.Scanner(), true);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_FALSE(scan.Scan_icmp_running);
  EXPECT_FALSE(logged.Logged("ICMP Scan error")) << logged.Log();
  const auto devs = ByIp(scan);
  EXPECT_EQ(IpsIn(devs, ""), (std::set<std::string>{"10.31.0.1", "10.31.0.2", "10.31.0.3"}));
  for (const auto& [ip, d] : devs) EXPECT_GT(d.Time.count(), 0) << ip;
  EXPECT_EQ(devs.at("10.31.0.3").Mac, "02:AB:CD:00:31:03");

  // A second sweep merges into the same entries.
  RunSweep(scan, net.Scanner(), true);
  EXPECT_EQ(ByIp(scan).size(), 3u);
  EXPECT_EQ(logged.Count("ICMP end"), 2u);
}

TEST(IcmpSweep, SweptHostsGetTheirVendorWhenTheTableArrivesAfterTheSweep) {
  testsupport::LoggedDir logged;
  paths::SetRoot(logged.Dir());
  std::filesystem::create_directories(paths::PublicData());
  const SweepNet net({2, 3}, false);
  QORDevScan scan(kMe, kMyId);
  TScanSettings settings;
  settings.dns_server = "127.0.0.1";
  scan.SetScanSettings(settings);
  RunSweep(scan, net.Scanner());
  // Beside the swept hosts: a discovery reply's MAC as the device wrote it, a device without a
  // MAC, and one whose vendor is known already.
  QORDeviceScanType reply, bare, known;
  reply.Ip = "10.31.0.90";
  reply.Mac = "02:ab:cd:00:31:5a";
  bare.Ip = "10.31.0.91";
  known.Ip = "10.31.0.92";
  known.Mac = "02:ab:cd:00:31:5c";
  known.Mac_info = "From The Device";
  for (auto* d : {&reply, &bare, &known}) scan.InsertDev(*d);
  ASSERT_EQ(ByIp(scan).at("10.31.0.2").Mac_info, "");

  std::ofstream(paths::PublicData() + "/mac-vendor.txt") << "02ABCD Acme Cameras Ltd\n";
  ASSERT_EQ(scan.load_mac_vendors(), 0);
  const auto devs = ByIp(scan);
  for (const char* ip : {"10.31.0.2", "10.31.0.3"}) {
    ASSERT_EQ(devs.count(ip), 1u) << ip;
    EXPECT_EQ(devs.at(ip).Mac_info, "Acme Cameras Ltd") << ip;
    EXPECT_TRUE(devs.at(ip).Icmp) << ip;
  }
  EXPECT_EQ(devs.at("10.31.0.1").Mac_info, "") << "the scanner's own address has no MAC";
  EXPECT_EQ(devs.at("10.31.0.2").Mac, Upper(Mac(0x31, 2)));
  EXPECT_EQ(devs.at("10.31.0.90").Mac, "02:AB:CD:00:31:5A");
  EXPECT_EQ(devs.at("10.31.0.90").Mac_info, "Acme Cameras Ltd");
  EXPECT_EQ(devs.at("10.31.0.91").Mac, "");
  EXPECT_EQ(devs.at("10.31.0.91").Mac_info, "");
  EXPECT_EQ(devs.at("10.31.0.92").Mac, "02:ab:cd:00:31:5c");
  EXPECT_EQ(devs.at("10.31.0.92").Mac_info, "From The Device");
}

TEST(IcmpSweep, UnprivilegedIcmpRefusedIsOneErrorAndNothingListed) {
  testsupport::LoggedDir logged;
  const SweepNet net({2}, false);
  e2e::ShIn(net.Scanner(), "sysctl -q -w net.ipv4.ping_group_range='1 0'");
  QORDevScan scan(kMe, kMyId);
  RunSweep(scan, net.Scanner(), true);
  EXPECT_FALSE(scan.Scan_icmp_running);
  EXPECT_FALSE(scan.CopyDevices().has_value());
  EXPECT_EQ(logged.Count("ICMP start"), 1u);
  EXPECT_EQ(logged.Count("ICMP Scan error: "), 1u) << logged.Log();
  EXPECT_FALSE(logged.Logged("ICMP end"));
}

TEST(IcmpSweep, OnlyLargeNetworksMeansNothingSentNorListed) {
  testsupport::LoggedDir logged;
  e2e::Netns scanner, host;
  scanner.Sh("ip link set lo up");
  e2e::Veth(scanner.Pid(), "eth0", host.Pid(), "eth0");
  scanner.Sh("ip addr add 10.40.0.1/16 dev eth0");
  host.Sh("ip addr add 10.40.0.2/16 dev eth0");
  QORDevScan scan(kMe, kMyId);
  RunSweep(scan, scanner.Pid());
  EXPECT_FALSE(scan.CopyDevices().has_value());
  EXPECT_TRUE(logged.Logged("ICMP end"));
  EXPECT_FALSE(logged.Logged("ICMP Scan error"));
  // Nothing went out: the scanner never had to find its neighbour.
  EXPECT_EQ(OutputIn(scanner.Pid(), {"ip", "-4", "neigh", "show", "dev", "eth0"}, 5s), "");
}

}  // namespace
