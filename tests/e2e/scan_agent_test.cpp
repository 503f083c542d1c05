// The real agent scanning a small test network from a namespace whose interfaces are named
// like a real machine's: eth0 and enp0s8 on /24 networks with hosts behind them (one with echo
// replies off, one a camera answering WS-Discovery), wlan0 and docker0 that the interface
// filter skips, an interface on a /8 and one with IPv6 only. After the start-up scan, the
// device list served over HTTP holds what the sweep and the ONVIF pass found, and the log
// tells what the ARP scan did with each interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "qorlibs/json.h"
#include "qorlibs/vanta_device.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "vantad/scan/host_names.h"

namespace {

using namespace std::chrono_literals;

// A camera's WS-Discovery answer to every Probe it hears.
constexpr const char* kCamera = R"PY(
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 3702))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(sys.argv[1])))
s.settimeout(1)
answer = open(sys.argv[2], "rb").read()
end = time.time() + 170
while time.time() < end:
    try:
        data, peer = s.recvfrom(65536)
    except socket.timeout:
        continue
    if b"Probe" in data:
        s.sendto(answer, peer)
)PY";

constexpr const char* kMatches = R"(<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope"
 xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing"
 xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">
<SOAP-ENV:Header><wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></SOAP-ENV:Header>
<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>
<d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Cam-Portao</d:Scopes>
<d:XAddrs>http://10.51.0.4:8080/onvif/device_service</d:XAddrs>
</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>)";

const QORDeviceScanType* Find(const std::vector<QORDeviceScanType>& list, const std::string& ip) {
  for (const auto& d : list)
    if (d.Ip == ip) return &d;
  return nullptr;
}

TEST(AgentScan, StartUpScanListsTheHostsAndTheCamera) {
  // `sink` holds the far ends of the interfaces that lead nowhere.
  e2e::Netns lan1, h_a, h_quiet, camera, h_b, h_wlan, sink;
  // eth0's network: a bridge with three hosts.
  lan1.Sh("ip link add br1 type bridge && ip link set br1 up");
  int port = 0;
  const auto plug = [&](e2e::Netns& host, const std::string& addr, const std::string& route) {
    const std::string side = "p" + std::to_string(++port);
    e2e::Veth(lan1.Pid(), side, host.Pid(), "eth0");
    lan1.Sh("ip link set " + side + " master br1");
    host.Sh("ip link set lo up && ip addr add " + addr + " dev eth0 && ip route add " + route +
            " dev eth0");
  };
  // Hosts route everything to their link, as hosts with a default gateway would: the sweep's
  // requests to every network leave with eth0's address.
  plug(h_a, "10.51.0.2/24", "default");
  plug(h_quiet, "10.51.0.3/24", "default");
  plug(camera, "10.51.0.4/24", "default");
  h_quiet.Sh("sysctl -qw net.ipv4.icmp_echo_ignore_all=1");

  e2e::Agent a;
  a.AddSetting("arp_passes = 1");
  a.AddSetting("arp_pause_ms = 200");
  a.AddSetting("mac_vendors_download_url = https://127.0.0.1:1/mac-vendor.txt");
  e2e::StartAgentWired(a, {}, [&](pid_t ns) {
    e2e::ShIn(ns, "ip link set lo up");
    const std::string side = "p" + std::to_string(++port);
    e2e::Veth(lan1.Pid(), side, ns, "eth0");
    lan1.Sh("ip link set " + side + " master br1");
    e2e::ShIn(ns, "ip addr add 10.51.0.1/24 dev eth0 && ip route add 224.0.0.0/4 dev eth0");
    e2e::Veth(h_b.Pid(), "eth0", ns, "enp0s8");
    h_b.Sh(
        "ip link set lo up && ip addr add 10.52.0.2/24 dev eth0 && ip route add default dev eth0");
    e2e::ShIn(ns, "ip addr add 10.52.0.1/24 dev enp0s8");
    e2e::Veth(h_wlan.Pid(), "eth0", ns, "wlan0");
    h_wlan.Sh(
        "ip link set lo up && ip addr add 10.53.0.2/24 dev eth0 && ip route add default dev eth0");
    e2e::ShIn(ns, "ip addr add 10.53.0.1/24 dev wlan0");
    e2e::Veth(ns, "docker0", sink.Pid(), "s0");
    e2e::ShIn(ns, "ip addr add 10.54.0.1/24 dev docker0");
    e2e::Veth(ns, "enp9s0", sink.Pid(), "s1");
    e2e::ShIn(ns, "ip addr add 10.60.0.1/8 dev enp9s0");
    e2e::Veth(ns, "eth1", sink.Pid(), "s2");
    e2e::ShIn(ns, "ip -6 addr add fd00:1::1/64 dev eth1 nodad");
  });
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), 9101)) << a.Output();
  std::ofstream(a.Root() + "/matches.xml") << kMatches;
  std::ofstream(a.Root() + "/camera.py") << kCamera;
  // The camera answers from its own namespace for the rest of the test.
  e2e::RunShell("nsenter -t " + std::to_string(camera.Pid()) + " -n /usr/bin/python3 " + a.Root() +
                "/camera.py 10.51.0.4 " + a.Root() + "/matches.xml >/dev/null 2>&1 & " +
                "echo $! > " + a.Root() + "/camera.pid");
  struct Camera {
    std::string pidfile;
    ~Camera() {
      std::ifstream in(pidfile);
      pid_t pid = 0;
      if (in >> pid && pid > 0) kill(pid, SIGKILL);
    }
  } camera_process{a.Root() + "/camera.pid"};

  // The scan starts two seconds after start-up; one ARP pass, then the ONVIF pass.
  ASSERT_TRUE(a.WaitOutput("Buscando na interface: eth0", 60s)) << a.Output();
  ASSERT_TRUE(a.WaitOutput("IGNORANDO Interface: wlan0", 10s)) << a.Output();
  std::vector<QORDeviceScanType> list;
  for (int i = 0; i < 50; ++i) {
    TQORDeviceScanResult r;
    qjson::Read(e2e::HttpIn(a.Pid(), 9101, "GET", "/zebdevs/DevicesFound.QORT").body, r);
    if (r.Devices) list = *r.Devices;
    const auto* cam = Find(list, "10.51.0.4");
    if (cam && cam->Onvif) break;
    std::this_thread::sleep_for(200ms);
  }
  const std::string out = a.Output();
  SCOPED_TRACE(out);
  // The sweep: every answering host of every small network, wlan0's and docker0's included
  // (the sweep covers the machine's networks whichever interface it is run for).
  for (const char* ip : {"10.51.0.2", "10.51.0.4", "10.52.0.2", "10.53.0.2"}) {
    const auto* d = Find(list, ip);
    ASSERT_NE(d, nullptr) << ip;
    // The camera's later ONVIF sighting replaced the sweep's round-trip time.
    if (std::string(ip) != "10.51.0.4") {
      EXPECT_GT(d->Time.count(), 0) << ip;
    }
    EXPECT_FALSE(d->Mac.empty()) << ip;
  }
  EXPECT_EQ(Find(list, "10.51.0.3"), nullptr);  // echo replies off
  const auto* cam = Find(list, "10.51.0.4");
  ASSERT_NE(cam, nullptr);
  EXPECT_TRUE(cam->Onvif && cam->Video);
  EXPECT_EQ(cam->OnvifDev.URL, "10.51.0.4:8080");
  EXPECT_EQ(cam->OnvifDev.Name, "Cam-Portao");
  EXPECT_EQ(cam->Banner, "Camera Onvif");
  EXPECT_FALSE(cam->Mac.empty());  // kept from the sweep's sighting
  // The ARP scan, interface by interface.
  for (const char* line :
       {"ARP SCAN start", "ARP SCAN: Ignore: wlan0", "ARP SCAN: Ignore: docker0",
        "ARP SCAN: Ignore: lo", "Using network range 10.51.0.1/24 for interface eth0",
        "Using network range 10.52.0.1/24 for interface enp0s8",
        "interface enp9s0: mask means network is too large",
        "interface eth1: no good IP network found", "IP 10.51.0.3 is at ", "IP 10.52.0.2 is at ",
        "ICMP start", "ICMP end"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST(AgentScan, SelfTestRunsWithTheSettingsFileShortenedAndNamingItsDnsServer) {
  // eth0's network: a bridge with a DNS server (dnsmasq, on a port of its own) and a host.
  e2e::Netns lan, h_dns, h_host;
  lan.Sh("ip link add br1 type bridge && ip link set br1 up");
  int port = 0;
  const auto plug = [&](pid_t ns, const std::string& ifname, const std::string& addr) {
    const std::string side = "p" + std::to_string(++port);
    e2e::Veth(lan.Pid(), side, ns, ifname);
    lan.Sh("ip link set " + side + " master br1");
    e2e::ShIn(ns, "ip link set lo up && ip addr add " + addr + " dev " + ifname);
  };
  plug(h_dns.Pid(), "eth0", "10.56.0.2/24");
  plug(h_host.Pid(), "eth0", "10.56.0.3/24");
  const pid_t dns = e2e::SpawnQuiet(
      {"nsenter", "-t", std::to_string(h_dns.Pid()), "-n", "--", "dnsmasq", "--no-daemon",
       "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bogus-priv", "--port=5300",
       "--listen-address=10.56.0.2", "--bind-interfaces", "--log-facility=-",
       "--ptr-record=3.0.56.10.in-addr.arpa,vizinho.lan"});
  struct Ender {
    pid_t pid;
    ~Ender() { e2e::EndProcess(pid); }
  } dns_process{dns};
  {
    // Ready once it answers from the LAN.
    e2e::UdpSocket s(h_host.Pid(), 0);
    const uint32_t host = 0x0A380003;  // 10.56.0.3
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
      s.SendTo("10.56.0.2", 5300, hostnames::PtrQuery(7, host));
      if (const auto d = s.Receive(200ms))
        ready = hostnames::ParsePtrReply(d->bytes, host, 7).value_or("") == "vizinho.lan";
    }
    ASSERT_TRUE(ready) << "dnsmasq did not answer";
  }

  e2e::Agent a;
  // The built-in five passes ten seconds apart would take 50 s, and the built-in DNS server is
  // out of reach here.
  a.AddSetting("arp_passes = 2");
  a.AddSetting("arp_pause_ms = 100");
  a.AddSetting("icmp_wait_ms = 300");
  a.AddSetting("dns_server = 10.56.0.2:5300");
  e2e::StartAgentWired(a, {"-teste-pcap"}, [&](pid_t ns) {
    e2e::ShIn(ns, "ip link set lo up");
    plug(ns, "eth0", "10.56.0.1/24");
  });
  ASSERT_EQ(a.Wait(40s), 0) << a.Output();
  const std::string out = a.Output();
  SCOPED_TRACE(out);
  EXPECT_NE(out.find("Using network range 10.56.0.1/24 for interface eth0"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(10\.56\.0\.3, [^\n]*, vizinho\.lan\n)")))
      << "the sweep's names come from the DNS server of the settings";
  size_t replies = 0;
  for (size_t at = out.find("IP 10.56.0.3 is at "); at != std::string::npos;
       at = out.find("IP 10.56.0.3 is at ", at + 1))
    ++replies;
  EXPECT_GE(replies, 2u);
  EXPECT_LT(replies, 5u) << "two passes, not the built-in five";
  EXPECT_NE(out.find("ARP SCAN end"), std::string::npos);
  EXPECT_FALSE(a.FileExists("var/qort/log"));  // no directory, log file or configuration
}

}  // namespace
