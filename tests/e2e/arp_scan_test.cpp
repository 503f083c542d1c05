// The ARP scan on real links. A scanning namespace gets interfaces named like a machine's:
// eth0 and enp0s8 each joined to a bridge of their own with hosts behind it whose kernels
// answer ARP, wlan0 and docker0 (which the filter leaves out), enp9s0 with a /8 (refused as
// too large) and eth7 with only IPv6. The scan runs in this process on a thread inside that
// namespace, so the test can read its log and count what it leaves behind.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qorlibs/vanta_identity.h"
#include "tests/e2e/lan.h"
#include "tests/support/logged_dir.h"
#include "vantad/scan/arp_frames.h"
#include "vantad/scan/devscan.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPasses = 2;
const std::string kEth0Mac = "02:5c:0a:01:00:01";
const std::string kEnpMac = "02:5c:0a:02:00:01";

struct Host {
  std::string ip;
  std::string mac;     // as the log must write it
  std::string bridge;  // in the switch namespace
  std::unique_ptr<e2e::Netns> ns;
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

arp::Mac ParseMac(const std::string& text) {
  arp::Mac m{};
  for (size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<uint8_t>(std::stoi(text.substr(i * 3, 2), nullptr, 16));
  return m;
}

uint32_t ParseIp(const std::string& text) {
  uint32_t v = 0;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, '.')) v = v << 8 | static_cast<uint32_t>(std::stoul(part));
  return v;
}

// The scanning namespace with its links, the switch with one bridge per scanned network, the
// hosts, and a spare namespace that takes the far ends of the links nobody answers on.
class ScanLan {
 public:
  ScanLan() {
    sw_.Sh(
        "ip link add br1 type bridge && ip link set br1 up && "
        "ip link add br2 type bridge && ip link set br2 up");
    // In this order, which is the order the scan meets them in.
    e2e::Veth(scanner_.Pid(), "wlan0", spare_.Pid(), "w1");
    scanner_.Sh("ip addr add 10.3.0.1/24 dev wlan0");
    scanner_.Sh(
        "ip link add docker0 type bridge && ip addr add 10.4.0.1/24 dev docker0 && "
        "ip link set docker0 up");
    Link("eth0", kEth0Mac, "10.1.0.1/24", "s1", "br1");
    e2e::Veth(scanner_.Pid(), "enp9s0", spare_.Pid(), "w2");
    scanner_.Sh("ip addr add 44.0.0.1/8 dev enp9s0");
    Link("enp0s8", kEnpMac, "10.2.0.1/24", "s2", "br2");
    e2e::Veth(scanner_.Pid(), "eth7", spare_.Pid(), "w3");
    scanner_.Sh("ip -6 addr add fd00:7::1/64 dev eth7 nodad");

    AddHost("10.1.0.11", "02:ab:cd:01:00:0b", "br1");
    AddHost("10.1.0.12", "02:ab:cd:01:00:0c", "br1");
    AddHost("10.2.0.21", "02:ab:cd:02:00:15", "br2");
    AddHost("10.2.0.22", "02:ab:cd:02:00:16", "br2");
  }

  pid_t Scanner() const { return scanner_.Pid(); }
  const std::vector<Host>& Hosts() const { return hosts_; }

 private:
  void Link(const std::string& name, const std::string& mac, const std::string& addr,
            const std::string& port, const std::string& bridge) {
    e2e::Veth(scanner_.Pid(), name, sw_.Pid(), port);
    sw_.Sh("ip link set " + port + " master " + bridge);
    // Given in upper case: the log's lower case must be the scan's own doing.
    scanner_.Sh("ip link set " + name + " address " + Upper(mac) + " && ip addr add " + addr +
                " dev " + name);
  }

  void AddHost(const std::string& ip, const std::string& mac, const std::string& bridge) {
    Host h{ip, mac, bridge, std::make_unique<e2e::Netns>()};
    const std::string port = "h" + std::to_string(hosts_.size());
    e2e::Veth(h.ns->Pid(), "eth0", sw_.Pid(), port);
    sw_.Sh("ip link set " + port + " master " + bridge);
    h.ns->Sh("ip link set lo up && ip link set eth0 address " + Upper(mac) + " && ip addr add " +
             ip + "/24 dev eth0");
    hosts_.push_back(std::move(h));
  }

  e2e::Netns scanner_;
  e2e::Netns sw_;
  e2e::Netns spare_;
  std::vector<Host> hosts_;
};

TScanSettings ShortScan() {
  TScanSettings s;
  s.arp_passes = kPasses;
  s.arp_pause_ms = 300;
  // Should the sweep run for real, it stays short and asks no one outside.
  s.icmp_wait_ms = 200;
  s.dns_server = "127.0.0.1";
  return s;
}

struct Scanner {
  qor::TPublished<TQORLicense> me;
  qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan{me, myid};
  Scanner() { scan.SetScanSettings(ShortScan()); }
};

struct Sighting {
  std::string ip;
  std::string mac;
  size_t at;  // offset in the log
};

std::vector<Sighting> Sightings(const std::string& log) {
  static const std::regex kLine(R"(IP (\S+) is at (\S+)\n)");
  std::vector<Sighting> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator();
       ++it)
    out.push_back({(*it)[1], (*it)[2], static_cast<size_t>(it->position())});
  return out;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Packet sockets open in the namespace of process `ns` (every live capture holds one).
size_t PacketSockets(pid_t ns) {
  return e2e::InNetns(ns, [] {
    std::ifstream in("/proc/thread-self/net/packet");
    if (!in) throw std::runtime_error("cannot read /proc/thread-self/net/packet");
    std::string line;
    size_t n = 0;
    std::getline(in, line);  // the header
    while (std::getline(in, line))
      if (!line.empty()) ++n;
    return n;
  });
}

// A host that keeps asking the scanner's eth0 for its address while the scan runs, so the
// scanner's own kernel sends ARP replies on the scanned link; counts the replies it gets.
class Asker {
 public:
  Asker(const Host& host, const std::string& scanner_ip, const std::string& scanner_mac)
      : request_(arp::BuildRequest(ParseMac(host.mac), ParseIp(host.ip), ParseIp(scanner_ip))),
        scanner_hw_(ParseMac(scanner_mac)) {
    capture_ = e2e::InNetns(host.ns->Pid(), [] {
      std::string err;
      pcap_t* p = arp::OpenCapture("eth0", &err);
      if (p == nullptr) throw std::runtime_error(err);
      return p;
    });
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_setnonblock(capture_, 1, errbuf) != 0) {
      pcap_close(capture_);
      throw std::runtime_error(errbuf);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Asker() {
    Stop();
    pcap_close(capture_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Replies() const { return replies_; }

 private:
  void Run() {
    pollfd pf{pcap_get_selectable_fd(capture_), POLLIN, 0};
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next) {
        pcap_sendpacket(capture_, request_.data(), static_cast<int>(request_.size()));
        next += 50ms;
      }
      poll(&pf, 1, 10);
      pcap_dispatch(
          capture_, -1,
          [](u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
            auto* self = reinterpret_cast<Asker*>(user);
            const auto m = arp::Decode(std::span<const uint8_t>(bytes, h->caplen));
            if (m && m->op == arp::kOpReply && m->sender_hw == self->scanner_hw_) ++self->replies_;
          },
          reinterpret_cast<u_char*>(this));
    }
  }

  arp::Frame request_;
  arp::Mac scanner_hw_;
  pcap_t* capture_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0};
  std::thread thread_;
};

TEST(ArpScanLan, LogsEveryAnsweringHostOfTheScannedInterfaces) {
  ScanLan lan;
  testsupport::LoggedDir log;
  Scanner s;
  {
    Asker asker(lan.Hosts()[0], "10.1.0.1", kEth0Mac);
    e2e::InNetns(lan.Scanner(), [&] { s.scan.arpscan_run(); });
    asker.Stop();
    // The scanner did answer on the captured link: its own replies were there to be skipped.
    EXPECT_GE(asker.Replies(), 3);
  }
  const std::string text = log.Log();
  SCOPED_TRACE(text);

  EXPECT_EQ(log.Count("ARP SCAN start"), 1u);
  EXPECT_EQ(log.Count("ARP SCAN end"), 1u);
  for (const char* ignored : {"lo", "wlan0", "docker0"})
    EXPECT_EQ(log.Count(std::string("ARP SCAN: Ignore: ") + ignored + "\n"), 1u) << ignored;
  EXPECT_EQ(log.Count("ARP SCAN: Ignore: "), 3u);
  EXPECT_TRUE(log.Logged("Using network range 10.1.0.1/24 for interface eth0\n"));
  EXPECT_TRUE(log.Logged("Using network range 10.2.0.1/24 for interface enp0s8\n"));
  EXPECT_EQ(log.Count("Using network range "), 2u);
  EXPECT_TRUE(log.Logged("interface enp9s0: mask means network is too large\n"));
  EXPECT_TRUE(log.Logged("interface eth7: no good IP network found\n"));
  EXPECT_FALSE(log.Logged("error writing packets"));

  // Each host once for every reply it sent, at least one per pass; nothing else, in particular
  // none of the scanner's own replies.
  const auto seen = Sightings(text);
  std::set<std::pair<std::string, std::string>> known;
  for (const Host& h : lan.Hosts()) {
    known.insert({h.ip, h.mac});
    EXPECT_GE(log.Count("IP " + h.ip + " is at " + h.mac + "\n"), size_t{kPasses}) << h.ip;
  }
  const size_t end = text.find("ARP SCAN end");
  for (const Sighting& x : seen) {
    EXPECT_TRUE(known.count({x.ip, x.mac})) << x.ip << " " << x.mac;
    EXPECT_LT(x.at, end) << "sighting after the end line";
  }
  EXPECT_FALSE(log.Logged("is at " + kEth0Mac));
  EXPECT_FALSE(log.Logged("is at " + kEnpMac));
  // The end comes after every interface's outcome.
  EXPECT_LT(text.find("interface enp9s0:"), end);
  EXPECT_LT(text.find("interface eth7:"), end);
  EXPECT_LT(text.find("ARP SCAN start"), text.find("ARP SCAN: Ignore: lo"));
}

TEST(ArpScanLan, NoThreadOrCaptureOutlivesAScan) {
  ScanLan lan;
  testsupport::LoggedDir log;
  Scanner s;
  const auto run = [&] { e2e::InNetns(lan.Scanner(), [&] { s.scan.arpscan_run(); }); };
  // A first scan starts whatever the process keeps for good (the logger's writer, say).
  run();
  const size_t threads = Entries("/proc/self/task");
  const size_t fds = Entries("/proc/self/fd");

  // While a scan runs, its captures are there to be seen.
  size_t most = 0;
  {
    std::atomic<bool> done{false};
    std::thread scanning([&] {
      run();
      done = true;
    });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      most = std::max(most, PacketSockets(lan.Scanner()));
      std::this_thread::sleep_for(20ms);
    }
    scanning.join();
  }
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 2u);  // eth0 and enp0s8; never one for enp9s0
  run();
  run();

  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_EQ(PacketSockets(lan.Scanner()), 0u);
  EXPECT_EQ(log.Count("ARP SCAN end"), 4u);
  EXPECT_EQ(log.Count("Using network range 10.1.0.1/24 for interface eth0"), 4u);
}

TEST(ArpScanLan, SelfTestScansTheFirstUsableInterfaceOnly) {
  ScanLan lan;
  testsupport::LoggedDir log;
  Scanner s;
  e2e::InNetns(lan.Scanner(), [&] { s.scan.arpscan_run_teste(); });
  const std::string text = log.Log();
  SCOPED_TRACE(text);

  EXPECT_EQ(log.Count("ARP SCAN start"), 1u);
  EXPECT_EQ(log.Count("ARP SCAN end"), 1u);
  for (const char* ignored : {"lo", "wlan0", "docker0"})
    EXPECT_TRUE(log.Logged(std::string("ARP SCAN: Ignore: ") + ignored + "\n")) << ignored;
  EXPECT_TRUE(log.Logged("Using network range 10.1.0.1/24 for interface eth0\n"));
  for (const Host& h : lan.Hosts()) {
    const std::string line = "IP " + h.ip + " is at " + h.mac + "\n";
    if (h.bridge == "br1") {
      EXPECT_GE(log.Count(line), size_t{kPasses}) << h.ip;
    } else {
      EXPECT_EQ(log.Count(line), 0u) << h.ip;
    }
  }
  // Nothing after eth0 was looked at.
  for (const char* later : {"enp9s0", "enp0s8", "eth7"}) EXPECT_FALSE(log.Logged(later)) << later;
  EXPECT_EQ(PacketSockets(lan.Scanner()), 0u);
}

// The reader sleeps while its link is quiet and wakes at once for its stop signal, or for the
// link going down (its capture can deliver nothing more then).
TEST(ArpReader, EndsOnItsStopSignalOrWhenItsLinkGoesDown) {
  e2e::Netns ns;
  e2e::Netns far;
  e2e::Veth(ns.Pid(), "eth0", far.Pid(), "p0");
  ns.Sh("ip addr add 10.5.0.1/24 dev eth0");
  const TInterface itf = e2e::InNetns(ns.Pid(), [] {
    std::vector<TInterface> list;
    std::string err;
    if (!ListInterfaces(list, &err)) throw std::runtime_error(err);
    for (const auto& i : list)
      if (i.name == "eth0") return i;
    throw std::runtime_error("no eth0");
  });
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop signal" : "link down");
    pcap_t* capture = e2e::InNetns(ns.Pid(), [] {
      std::string err;
      pcap_t* p = arp::OpenCapture("eth0", &err);
      if (p == nullptr) throw std::runtime_error(err);
      return p;
    });
    arp::StopSignal stop;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      arp::readARP(capture, itf, stop);
      ended = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ended);
    if (by_stop)
      stop.Raise();
    else
      ns.Sh("ip link set eth0 down");
    const auto limit = std::chrono::steady_clock::now() + 1s;
    while (!ended && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended);
    stop.Raise();
    reader.join();
    pcap_close(capture);
  }
}

}  // namespace
