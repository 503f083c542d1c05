// The ONVIF pass on real interfaces: a scanning namespace whose eth0, wlan0 and docker0 lead
// to namespaces of their own, where cameras of the test (sockets joined to the WS-Discovery
// group) check each Probe and answer it unicast with a ProbeMatches answer from
// tests/fixtures/onvif. The pass runs in this process, on a thread that entered the scanning
// namespace, so the list and the log can be read directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qorlibs/license.h"
#include "tests/e2e/lan.h"
#include "tests/support/logged_dir.h"
#include "vantad/scan/devscan.h"

namespace {

using namespace std::chrono_literals;

const std::string kSoap = "http://www.w3.org/2003/05/soap-envelope";
const std::string kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const std::string kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const std::string kOnvifNetwork = "http://www.onvif.org/ver10/network/wsdl";
// Matches a lowercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
// b. CheckProbe uses regex_match, so the whole id must fit, with nothing before or after it.
const std::regex kUuidId(
    "uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The path is taken from __FILE__, two parents up: tests/e2e/onvif_test.cpp gives tests, then
// fixtures/onvif is appended. The source tree must therefore be there at run time. A missing file
// throws, so a camera is not set up with an empty answer by mistake.
std::string Fixture(const std::string& name) {
  const auto path =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "onvif" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fixture " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drops a namespace prefix: "dn:Types" gives "Types", and a name without a colon comes back whole.
// The result is a view into the argument, so it lives no longer than that text does.
std::string_view Local(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// pugixml does not resolve namespaces, so this looks up the declaration itself. "dn:x" searches
// for the attribute xmlns:dn and an unprefixed name for xmlns, going from the node outwards; the
// nearest declaration wins, as XML scoping requires. An undeclared prefix gives an empty string.
std::string NamespaceOf(pugi::xml_node at, std::string_view qname) {
  const size_t colon = qname.find(':');
  const std::string attr =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(qname.substr(0, colon));
  for (pugi::xml_node n = at; n; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  return {};
}

// The child element with that local name in that namespace, or none.
pugi::xml_node Child(pugi::xml_node parent, std::string_view local, const std::string& ns) {
  // Comparing the resolved namespace rather than the prefix lets a Probe use whatever prefixes it
  // likes. A null parent has no children, so nested calls pass a missing level on as a null node
  // instead of crashing.
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && Local(c.name()) == local &&
        NamespaceOf(c, c.name()) == ns)
      return c;
  return {};
}

// What is wrong with a datagram as an ONVIF Probe (empty: nothing); its message id in *id.
std::string CheckProbe(const std::string& bytes, std::string* id) {
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size())) return "not XML";
  const pugi::xml_node env = doc.document_element();
  if (Local(env.name()) != "Envelope" || NamespaceOf(env, env.name()) != kSoap)
    return "no SOAP 1.2 envelope";
  // The id is stored before the remaining checks, so a Probe with a wrong action or type still
  // reports its id. If the datagram is not XML or not an envelope, the id stays as the caller set
  // it.
  const pugi::xml_node header = Child(env, "Header", kSoap);
  *id = Child(header, "MessageID", kAddressing).child_value();
  if (!std::regex_match(*id, kUuidId)) return "message id " + *id;
  if (std::string(Child(header, "Action", kAddressing).child_value()) != kDiscovery + "/Probe")
    return "not a Probe action";
  // If Body, Probe or Types is missing, the result is a null node whose text is empty, and the
  // comparison below reports it as a wrong type.
  const pugi::xml_node types =
      Child(Child(Child(env, "Body", kSoap), "Probe", kDiscovery), "Types", kDiscovery);
  // The type is a qualified name inside text, so its prefix has to be resolved too, starting at
  // the Types element. Only the part before the colon matters to NamespaceOf, hence the bare
  // "dn:". The prefix itself is compared literally here, unlike those of element names.
  if (std::string(types.child_value()) != "dn:NetworkVideoTransmitter" ||
      NamespaceOf(types, "dn:") != kOnvifNetwork)
    return "types " + std::string(types.child_value());
  return {};
}

// A well-formed answer longer than a receive takes: cut at 8192 bytes, inside its padding, it
// is no longer XML, so the camera it names must not be listed.
std::string Oversized() {
  return "<Envelope><Body><ProbeMatches><ProbeMatch><XAddrs>http://10.41.0.99/onvif</XAddrs>"
         "<Scopes>onvif://www.onvif.org/name/Big</Scopes></ProbeMatch></ProbeMatches></Body>"
         "<!--" +
         std::string(9000, 'x') + "--></Envelope>";
}

// A camera: a socket on port 3702 of namespace `ns`, joined to the WS-Discovery group on each
// of `ifnames`, answering every Probe with `answers`, each sent to the Probe's source.
class Camera {
 public:
  Camera(pid_t ns, const std::vector<std::string>& ifnames, std::vector<std::string> answers)
      : answers_(std::move(answers)) {
    // A socket belongs to the network namespace it was created in, whichever thread uses it later.
    // Only the setup has to run inside `ns`; Serve can then run on an ordinary thread.
    fd_ = e2e::InNetns(ns, [&] {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
      const int on = 1;
      // These two options make the kernel attach the destination address and the time-to-live to
      // each datagram as control messages, which Serve reads to check how the Probe was sent.
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(3702);
      // Bound to the wildcard address because Probes are addressed to the group; a socket bound to
      // the interface's unicast address would not receive them.
      at.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        throw std::runtime_error(std::string("bind 3702: ") + std::strerror(errno));
      }
      for (const auto& name : ifnames) {
        ip_mreqn join{};
        inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
        // Interface indexes are per namespace, so the name must be looked up here, while the
        // thread is still inside `ns`.
        join.imr_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
          close(fd);
          throw std::runtime_error("join on " + name + ": " + std::strerror(errno));
        }
      }
      return fd;
    });
    // Started last, when the descriptor is ready and all members are constructed. If the setup
    // above throws, there is no thread to join.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Camera() {
    // The order matters: the thread must have ended before its descriptor is closed, or it could
    // poll a number already reused for something else. The join waits for at most about one 50 ms
    // poll when the camera is idle.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Holds one entry per datagram received, even one that failed the checks, so its size is the
  // number of Probes that reached this camera. Returned as a copy because Serve may still be
  // appending.
  std::vector<std::string> MessageIds() const {
    std::lock_guard<std::mutex> g(mu_);
    return ids_;
  }
  std::vector<std::string> Problems() const {
    std::lock_guard<std::mutex> g(mu_);
    return problems_;
  }

 private:
  void Serve() {
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_ when no Probe arrives. Timeouts and
      // poll errors both just go round again.
      if (poll(&pf, 1, 50) <= 0) continue;
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      // Room for exactly the two control messages asked for in the constructor, aligned because
      // the CMSG macros read cmsghdr structures in place.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Poll can report a datagram that is then dropped, for example on a bad checksum. A blocking
      // receive would hang there and the destructor's join with it.
      const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) continue;
      std::string id;
      std::string problem = CheckProbe(buf.substr(0, static_cast<size_t>(n)), &id);
      // Sent to the group, with the time-to-live the standard asks for (no router between).
      std::string to;
      // The starting values, -1 here and the empty address above, fail the checks below, so a
      // control message that did not come is reported as a problem too.
      int ttl = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP) continue;
        if (c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure it
          // holds.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
          to = text;
        } else if (c->cmsg_type == IP_TTL) {
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
      }
      // Appended to what CheckProbe found, so one datagram gives at most one entry in problems_,
      // naming all that was wrong with it.
      if (to != "239.255.255.250") problem += " sent to " + to;
      if (ttl != 2) problem += " ttl " + std::to_string(ttl);
      {
        // Recorded before answering: once the pass has read an answer, the id and problems of its
        // Probe are already visible to the test.
        std::lock_guard<std::mutex> g(mu_);
        ids_.push_back(id);
        if (!problem.empty()) problems_.push_back(problem);
      }
      // Answers go out in list order, and even to a faulty Probe, so a fault shows up in
      // Problems() rather than as a missing camera.
      for (const auto& a : answers_)
        sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
  }

  const std::vector<std::string> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  std::vector<std::string> problems_;
};

// The scanning namespace: eth0 10.41.0.1 to a camera at 10.41.0.2 (the interface the filter
// uses), wlan0 10.43.0.1 to a camera at 10.43.0.2 and docker0 10.42.0.1 to a watcher at
// 10.42.0.2 (both interfaces the filter leaves out).
class OnvifPass : public ::testing::Test {
 protected:
  void SetUp() override {
    Link(eth_cam_ns_, "eth0", "10.41.0");
    Link(wifi_cam_ns_, "wlan0", "10.43.0");
    Link(watcher_ns_, "docker0", "10.42.0");
    // The two unusable answers come first, so the camera is listed only if the pass goes on
    // reading after them.
    eth_cam_ = std::make_unique<Camera>(
        eth_cam_ns_.Pid(), std::vector<std::string>{"peer0"},
        std::vector<std::string>{"no XML here", Oversized(), Fixture("lan_camera.xml")});
    wifi_cam_ = std::make_unique<Camera>(wifi_cam_ns_.Pid(), std::vector<std::string>{"peer0"},
                                         std::vector<std::string>{Fixture("wifi_camera.xml")});
    watcher_ = std::make_unique<Camera>(watcher_ns_.Pid(), std::vector<std::string>{"peer0"},
                                        std::vector<std::string>{Fixture("one_match.xml")});
  }

  // Gives the scanner .1 and the peer .2 of a /24. The peer end can be called peer0 each time
  // because each peer is a namespace of its own.
  void Link(const e2e::Netns& peer, const std::string& name, const std::string& net) const {
    e2e::Veth(scanner_ns_.Pid(), name, peer.Pid(), "peer0");
    scanner_ns_.Sh("ip addr add " + net + ".1/24 dev " + name);
    peer.Sh("ip addr add " + net + ".2/24 dev peer0 && ip route add 224.0.0.0/4 dev peer0");
    // Only eth0 gets the scanner's multicast route. A Probe that merely followed the routing table
    // would leave by eth0, so the wlan0 test also shows that the named interface is really used.
    if (name == "eth0") scanner_ns_.Sh("ip route add 224.0.0.0/4 dev eth0");
  }

  void RunPass(QORDevScan& scan) {
    e2e::InNetns(scanner_ns_.Pid(), [&] { scan.onvif_disc_run(); });
  }

  // Returns a pointer into `list`, so the list must outlive it unchanged; null when no entry has
  // that address.
  static const QORDeviceScanType* Find(const std::vector<QORDeviceScanType>& list,
                                       const std::string& ip) {
    for (const auto& d : list)
      if (d.Ip == ip) return &d;
    return nullptr;
  }

  static void ExpectCamera(const QORDeviceScanType* d, const std::string& url,
                           const std::string& name) {
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->OnvifDev.URL, url);
    EXPECT_EQ(d->OnvifDev.Name, name);
    EXPECT_EQ(d->OnvifDev.Ip, "");
    EXPECT_EQ(d->Banner, "Camera Onvif");
    EXPECT_TRUE(d->Video);
    EXPECT_TRUE(d->Onvif);
    // Expected even for an entry that a sweep listed first: in the link-local test Icmp is true
    // before the pass and must be false after it.
    EXPECT_FALSE(d->Icmp);
  }

  // Log lines whose text (after the time prefix) starts with `start`.
  size_t Lines(const std::string& start) const {
    // Strips a prefix such as "2024/01/31 10:20:30 " and compares the rest from its first
    // character. A line without that prefix is not counted.
    static const std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)");
    std::istringstream in(log_.Log());
    size_t n = 0;
    std::smatch m;
    for (std::string l; std::getline(in, l);)
      if (std::regex_match(l, m, line) && m[1].str().rfind(start, 0) == 0) ++n;
    return n;
  }

  testsupport::LoggedDir log_;
  const qor::TPublished<TQORLicense> me_{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid_;
  e2e::Netns scanner_ns_, eth_cam_ns_, wifi_cam_ns_, watcher_ns_;
  // Declared after the namespaces, so destroyed before them: the camera threads are joined and
  // their sockets closed while the namespaces still exist.
  std::unique_ptr<Camera> eth_cam_, wifi_cam_, watcher_;
};

TEST_F(OnvifPass, ProbesEveryUsableInterfaceAndListsTheCamerasThatAnswer) {
  QORDevScan scan(me_, myid_);
  scan.SetScanSettings(TScanSettings{});
  RunPass(scan);
  RunPass(scan);

  const auto list = scan.CopyDevices();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u) << "a second pass merges into the first one's entry";
  ExpectCamera(Find(*list, "10.41.0.2"), "10.41.0.2:8080", "Porta-1");

  const auto ids = eth_cam_->MessageIds();
  ASSERT_EQ(ids.size(), 2u) << "one Probe per pass";
  EXPECT_NE(ids[0], ids[1]) << "each Probe has a message id of its own";
  EXPECT_EQ(eth_cam_->Problems(), std::vector<std::string>{});
  EXPECT_EQ(wifi_cam_->MessageIds().size(), 0u) << "wlan0 is left out";
  EXPECT_EQ(watcher_->MessageIds().size(), 0u) << "docker0 is left out";

  // The total over all interfaces equals the eth0 count on the next line, two passes with one
  // search each, so no other interface was searched.
  EXPECT_EQ(Lines("Buscando na interface: "), 2u) << log_.Log();
  EXPECT_EQ(log_.Count("Buscando na interface: eth0\n"), 2u);
  for (const char* name : {"lo", "wlan0", "docker0"})
    EXPECT_EQ(log_.Count(std::string("IGNORANDO Interface: ") + name + "\n"), 2u) << name;
  EXPECT_EQ(log_.Count(" eth0 10.41.0.1/24\n"), 2u) << log_.Log();
  EXPECT_EQ(Lines("wlan0 "), 0u);
  EXPECT_EQ(Lines("docker0 "), 0u);
  // The answers that are not XML (one of them only once cut) are reported, and the next one is
  // still read.
  EXPECT_EQ(Lines("error "), 4u) << log_.Log();
}

TEST_F(OnvifPass, ACameraNamingItsLinkLocalAddressFirstMergesWithItsSweptEntry) {
  // A camera on eth1's network that also keeps the address it gave itself before DHCP, and
  // names that one first.
  e2e::Netns cam_ns;
  // Declared before the camera, which is therefore torn down first.
  Link(cam_ns, "eth1", "10.44.0");
  cam_ns.Sh(
      "ip link set peer0 address 02:AB:CD:44:00:02 && "
      "ip addr add 169.254.33.2/16 dev peer0");
  // SetUp already routed the group through eth0, so the route is replaced; adding the same one
  // again would fail.
  scanner_ns_.Sh("ip route replace 224.0.0.0/4 dev eth1");
  const Camera camera(cam_ns.Pid(), {"peer0"}, {Fixture("link_local_lan_camera.xml")});

  QORDevScan scan(me_, myid_);
  TScanSettings settings;
  settings.onvif_interface = "eth1";
  settings.icmp_wait_ms = 300;
  settings.dns_server = "127.0.0.1";  // nobody answers there: names stay empty, quickly
  scan.SetScanSettings(settings);
  // The sweep runs before the pass so that an entry with a MAC exists for the camera's answer to
  // merge into.
  e2e::InNetns(scanner_ns_.Pid(), [&] { scan.icmp_run_scan("eth1"); });
  const auto swept = scan.CopyDevices();
  ASSERT_TRUE(swept.has_value());
  // Points into `swept`, which is kept to the end of the test to compare the entry before and
  // after the pass.
  const auto* before = Find(*swept, "10.44.0.2");
  ASSERT_NE(before, nullptr) << "the sweep lists the camera";
  ASSERT_EQ(before->Mac, "02:AB:CD:44:00:02");
  ASSERT_TRUE(before->Icmp);

  RunPass(scan);
  ASSERT_EQ(camera.MessageIds().size(), 1u);
  const auto list = scan.CopyDevices();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), swept->size()) << "no entry of its own for the camera's answer";
  EXPECT_EQ(Find(*list, "169.254.33.2"), nullptr);
  const auto* d = Find(*list, "10.44.0.2");
  ExpectCamera(d, "10.44.0.2", "Corredor");
  EXPECT_EQ(d->Mac, "02:AB:CD:44:00:02") << "the swept MAC stays";
  EXPECT_EQ(d->OnvifDev.URL, "10.44.0.2");
  // Merging the answer must leave the sweep's Dt as it was.
  EXPECT_EQ(d->Dt, before->Dt);
}

TEST_F(OnvifPass, ANamedInterfaceIsTheOnlyOneProbedWhateverTheFilterSays) {
  QORDevScan scan(me_, myid_);
  TScanSettings settings;
  // wlan0 is an interface the default settings leave out, as the first test shows, so finding its
  // camera proves that the name overrides the filter.
  settings.onvif_interface = "wlan0";
  scan.SetScanSettings(settings);
  RunPass(scan);

  const auto list = scan.CopyDevices();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  ExpectCamera(Find(*list, "10.43.0.2"), "10.43.0.2", "Quintal");
  EXPECT_EQ(wifi_cam_->MessageIds().size(), 1u);
  EXPECT_EQ(wifi_cam_->Problems(), std::vector<std::string>{});
  EXPECT_EQ(eth_cam_->MessageIds().size(), 0u);
  EXPECT_EQ(watcher_->MessageIds().size(), 0u);
  // With a named interface the choosing is skipped altogether, and so are the log lines that go
  // with it.
  EXPECT_EQ(log_.Count("Buscando na interface"), 0u) << log_.Log();
  EXPECT_EQ(log_.Count("IGNORANDO Interface"), 0u) << log_.Log();
  EXPECT_EQ(Lines("wlan0 "), 0u) << log_.Log();
}

TEST_F(OnvifPass, AProbeThatCannotBeSentIsLoggedAndListsNothing) {
  QORDevScan scan(me_, myid_);
  TScanSettings settings;
  // No interface of this name exists in the scanning namespace.
  settings.onvif_interface = "eth9";
  scan.SetScanSettings(settings);
  RunPass(scan);

  // With nothing ever listed there is no list at all, rather than an empty one.
  EXPECT_FALSE(scan.CopyDevices().has_value());
  EXPECT_EQ(Lines("error interface eth9"), 1u) << log_.Log();
  EXPECT_EQ(eth_cam_->MessageIds().size(), 0u);
}

}  // namespace
