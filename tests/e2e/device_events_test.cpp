// Device change events from the real agent scanning a namespace LAN: a bridge with hosts the
// test adds, changes and takes down between scans, a real redis-server and the suite's kind of
// subscribers (redis-cli SUBSCRIBE, a ZeroMQ SUB socket in Python) in the agent's namespace.
// Each round is one refresh request: the ARP scan with its sweep, then the ONVIF pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Slurp;

constexpr uint16_t kRedisPort = 16390;  // on the agent's own loopback
const std::string kChannel = "vantad:events";
const std::string kZmq = "tcp://127.0.0.1:5590";

constexpr const char* kZmqSubscriber = R"PY(
import sys, time, zmq
s = zmq.Context().socket(zmq.SUB)
s.setsockopt(zmq.SUBSCRIBE, b"")
s.setsockopt(zmq.RCVTIMEO, 500)
s.connect(sys.argv[1])
out = open(sys.argv[2], "a", buffering=1)
end = time.time() + 170
while time.time() < end:
    try:
        parts = s.recv_multipart()
    except zmq.Again:
        continue
    out.write("[%s] %s\n" % (parts[0].decode(), parts[1].decode()))
)PY";

// A camera's WS-Discovery answer to every Probe it hears.
constexpr const char* kCamera = R"PY(
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 3702))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(sys.argv[1])))
s.settimeout(0.5)
answer = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"'
    ' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><e:Body><d:ProbeMatches>'
    '<d:ProbeMatch><d:Scopes>onvif://www.onvif.org/name/Cam-Portao</d:Scopes>'
    '<d:XAddrs>http://%s/onvif/device_service</d:XAddrs></d:ProbeMatch>'
    '</d:ProbeMatches></e:Body></e:Envelope>' % sys.argv[1]).encode()
end = time.time() + 170
while time.time() < end:
    try:
        data, peer = s.recvfrom(65536)
    except socket.timeout:
        continue
    if b"Probe" in data:
        s.sendto(answer, peer)
)PY";

// Lines of `text` that hold every one of `parts`.
int LinesWith(const std::string& text, const std::vector<std::string>& parts) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The switch with its bridge, hosts plugged into it, and the agent's namespace plugged as
// 10.71.0.1.
class EventLan {
 public:
  EventLan() { sw_.Sh("ip link add br1 type bridge && ip link set br1 up"); }

  // A host at 10.71.0.<n> with the given MAC.
  e2e::Netns& AddHost(int n, const std::string& mac) {
    hosts_.push_back(std::make_unique<e2e::Netns>());
    e2e::Netns& h = *hosts_.back();
    Plug(h.Pid(), "eth0");
    h.Sh("ip link set lo up && ip link set eth0 address " + mac + " && ip addr add 10.71.0." +
         std::to_string(n) + "/24 dev eth0 && ip route add default dev eth0");
    return h;
  }
  void PlugAgent(pid_t ns) {
    e2e::ShIn(ns, "ip link set lo up");
    Plug(ns, "eth0");
    e2e::ShIn(ns, "ip addr add 10.71.0.1/24 dev eth0 && ip route add 224.0.0.0/4 dev eth0");
  }

 private:
  void Plug(pid_t ns, const std::string& name) {
    const std::string side = "p" + std::to_string(++ports_);
    e2e::Veth(ns, name, sw_.Pid(), side);
    sw_.Sh("ip link set " + side + " master br1");
  }
  e2e::Netns sw_;
  std::vector<std::unique_ptr<e2e::Netns>> hosts_;
  int ports_ = 0;
};

// The agent in its namespace with short scans, its Redis and its subscribers.
class EventAgent {
 public:
  EventAgent(EventLan& lan, const std::vector<std::string>& settings, bool subscribers)
      : redis_(kRedisPort) {
    for (const char* s :
         {"arp_passes = 1", "arp_pause_ms = 200", "icmp_wait_ms = 300", "onvif_wait_ms = 200",
          "dns_server = 127.0.0.1", "mac_vendors_download_url = https://127.0.0.1:1/mac.txt"})
      a_.AddSetting(s);
    a_.AddSetting("redis_address = 127.0.0.1:" + std::to_string(kRedisPort));
    a_.AddSetting("events_redis_channel = " + kChannel);
    for (const auto& s : settings) a_.AddSetting(s);
    std::ofstream(a_.Root() + "/sub.py") << kZmqSubscriber;
    e2e::StartAgentWired(a_, {}, [&](pid_t ns) {
      lan.PlugAgent(ns);
      e2e::InNetns(ns, [&] {
        if (!redis_.Start()) throw std::runtime_error("redis-server did not start");
        if (!subscribers) return;
        const int rfd = open((a_.Root() + "/redis_sub.txt").c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        redis_sub_ = e2e::SpawnQuiet(
            {"redis-cli", "-p", std::to_string(kRedisPort), "SUBSCRIBE", kChannel}, rfd);
        close(rfd);
        zmq_sub_ = e2e::SpawnQuiet(
            {"/usr/bin/python3", "-u", a_.Root() + "/sub.py", kZmq, a_.Root() + "/zmq_sub.txt"});
      });
    });
  }
  ~EventAgent() {
    if (redis_.Pid() > 0) kill(redis_.Pid(), SIGCONT);
    CameraOff();
    e2e::EndProcess(redis_sub_);
    e2e::EndProcess(zmq_sub_);
    a_.Stop();
  }

  // The camera answering from the namespace of `host` at `ip`, or no longer.
  void Camera(const e2e::Netns& host, const std::string& ip) {
    std::ofstream(a_.Root() + "/camera.py") << kCamera;
    camera_ = e2e::InNetns(host.Pid(), [&] {
      return e2e::SpawnQuiet({"/usr/bin/python3", a_.Root() + "/camera.py", ip});
    });
  }
  void CameraOff() {
    e2e::EndProcess(camera_);
    camera_ = -1;
  }

  e2e::Agent& Agent() { return a_; }
  testsupport::RedisServer& Redis() { return redis_; }
  std::string RedisSeen() const { return Slurp(a_.Root() + "/redis_sub.txt"); }
  std::string ZmqSeen() const { return Slurp(a_.Root() + "/zmq_sub.txt"); }
  std::string Events() { return e2e::HttpIn(a_.Pid(), 9102, "GET", "/events").body; }
  std::string Metrics() { return e2e::HttpIn(a_.Pid(), 9102, "GET", "/metrics").body; }

  // A counter of /metrics (the first series that starts with `series`), or -1.
  double Metric(const std::string& series) {
    const std::string m = Metrics();
    const size_t at = m.find("\n" + series);
    if (at == std::string::npos) return -1;
    const size_t sp = m.find(' ', at + 1);
    return std::stod(m.substr(sp + 1, m.find('\n', sp) - sp - 1));
  }
  // ONVIF passes done: each ends a round.
  int Rounds() {
    const double v = Metric("vantad_onvif_pass_duration_seconds_count");
    return v < 0 ? 0 : static_cast<int>(v);
  }
  bool WaitRounds(int n) {
    return WaitFor([&] { return Rounds() >= n; }, 60s);
  }
  // Asks for a round and waits for its end.
  bool Round() {
    const int before = Rounds();
    e2e::HttpIn(a_.Pid(), 9101, "POST", "/zebdevs/RefreshScan.QORT");
    return WaitRounds(before + 1);
  }

 private:
  e2e::Agent a_;
  testsupport::RedisServer redis_;
  pid_t redis_sub_ = -1;
  pid_t zmq_sub_ = -1;
  pid_t camera_ = -1;
};

TEST(DeviceEventsLan, JoinMacChangeGoneAndBackReachTheSubscribers) {
  EventLan lan;
  lan.AddHost(2, "02:71:00:00:00:02");
  e2e::Netns& camera = lan.AddHost(4, "02:71:00:00:00:04");
  EventAgent agent(lan, {"events_zmq_bind = " + kZmq}, true);
  ASSERT_TRUE(e2e::WaitServingIn(agent.Agent().Pid(), 9101)) << agent.Agent().Output();
  ASSERT_TRUE(agent.WaitRounds(1)) << agent.Agent().Output();
  SCOPED_TRACE(agent.Agent().Output());
  // The host seen by the first round is the baseline.
  EXPECT_EQ(agent.Events().find("device_new"), std::string::npos) << agent.Events();

  e2e::Netns& joined = lan.AddHost(3, "02:71:00:00:00:03");
  agent.Camera(camera, "10.71.0.4");  // a listed host starts answering as a camera
  ASSERT_TRUE(agent.Round());
  const std::vector<std::string> joined_new = {R"("event":"device_new")", R"("ip":"10.71.0.3")",
                                               R"("mac":"02:71:00:00:00:03")",
                                               R"("_server_id":1294,"_server_clienteid":4368})"};
  EXPECT_TRUE(WaitFor([&] { return LinesWith(agent.RedisSeen(), joined_new) == 1; }, 10s))
      << agent.RedisSeen();
  std::vector<std::string> on_bus = joined_new;
  on_bus.push_back(R"([device] {"event":"device_new","time":")");
  EXPECT_TRUE(WaitFor([&] { return LinesWith(agent.ZmqSeen(), on_bus) == 1; }, 10s))
      << agent.ZmqSeen();
  std::string events = agent.Events();
  EXPECT_EQ(LinesWith(events, {R"("ip":"10.71.0.2")"}), 0) << events;
  EXPECT_GE(agent.Metric("vantad_device_events_total{event=\"device_new\"}"), 1);
  const std::string camera_new =
      R"(\{"event":"camera_new","time":"[^"]*","ip":"10\.71\.0\.4","mac":"02:71:00:00:00:04",)"
      R"("vendor":"","name":"Cam-Portao","source":"onvif","_server_id":1294,)";
  EXPECT_TRUE(std::regex_search(events, std::regex(camera_new))) << events;
  EXPECT_FALSE(std::regex_search(
      events, std::regex(R"(\{"event":"device_new","time":"[^"]*","ip":"10\.71\.0\.4")")));

  agent.CameraOff();

  joined.Sh("ip link set eth0 address 02:71:00:00:00:33");
  ASSERT_TRUE(agent.Round());
  const std::vector<std::string> changed = {R"("event":"device_mac_changed")",
                                            R"("ip":"10.71.0.3","mac":"02:71:00:00:00:33",)"
                                            R"("old_mac":"02:71:00:00:00:03")"};
  EXPECT_TRUE(WaitFor([&] { return LinesWith(agent.RedisSeen(), changed) == 1; }, 10s))
      << agent.RedisSeen();
  EXPECT_NE(agent.Events().find(R"("event":"device_mac_changed","time")"), std::string::npos);
  EXPECT_EQ(agent.Events().find("camera_gone"), std::string::npos) << "gone after one pass";

  joined.Sh("ip link set eth0 down");
  ASSERT_TRUE(agent.Round());
  const std::string gone = R"("event":"device_gone")";
  EXPECT_EQ(agent.Events().find(gone), std::string::npos) << "gone after one missed round";
  // The camera missed its second pass.
  EXPECT_EQ(agent.Events().find(R"([{"event":"camera_gone")"), 0u) << agent.Events();
  ASSERT_TRUE(agent.Round());
  events = agent.Events();
  // Newest first: the departure heads the list.
  EXPECT_EQ(events.find(R"([{"event":"device_gone")"), 0u) << events;
  EXPECT_NE(events.find(R"(,"ip":"10.71.0.3","mac":"02:71:00:00:00:03")"), std::string::npos);

  joined.Sh("ip link set eth0 up && ip route replace default dev eth0");
  agent.Camera(camera, "10.71.0.4");
  ASSERT_TRUE(agent.Round());
  events = agent.Events();
  // The ONVIF pass comes after the ARP scan.
  EXPECT_EQ(events.find(R"([{"event":"camera_back")"), 0u) << events;
  EXPECT_NE(events.find(R"(},{"event":"device_back")"), std::string::npos) << events;
  EXPECT_TRUE(WaitFor(
      [&] { return agent.RedisSeen().find(R"("event":"device_back")") != std::string::npos; },
      10s));
  // The host that stayed raised nothing at all.
  EXPECT_EQ(LinesWith(agent.RedisSeen(), {R"("ip":"10.71.0.2")"}), 0);
}

// Events of a whole round wait for a Redis that stopped answering: the scans go on, the queue
// of ten fills and the rest is counted as dropped.
TEST(DeviceEventsLan, AStalledRedisHoldsNoScan) {
  EventLan lan;
  e2e::Netns& host = lan.AddHost(2, "02:71:00:00:00:02");
  EventAgent agent(lan, {"events_queue_size = 10"}, false);
  ASSERT_TRUE(e2e::WaitServingIn(agent.Agent().Pid(), 9101)) << agent.Agent().Output();
  ASSERT_TRUE(agent.WaitRounds(1)) << agent.Agent().Output();
  SCOPED_TRACE(agent.Agent().Output());
  EXPECT_EQ(agent.Metric("vantad_device_events_dropped_total{reason=\"queue_full\"}"), 0);

  ASSERT_EQ(kill(agent.Redis().Pid(), SIGSTOP), 0);
  std::string add;
  for (int n = 100; n < 130; ++n)
    add += "ip addr add 10.71.0." + std::to_string(n) + "/24 dev eth0 && ";
  host.Sh(add + "true");
  // Two rounds end while Redis is stopped: nothing of a round waits for the delivery.
  ASSERT_TRUE(agent.Round());
  ASSERT_TRUE(agent.Round());
  const std::string events = agent.Events();
  int raised = 0;
  for (int n = 100; n < 130; ++n) {
    const std::regex one(R"(\{"event":"device_new","time":"[^"]*","ip":"10\.71\.0\.)" +
                         std::to_string(n) + "\"");
    raised += std::regex_search(events, one);
  }
  EXPECT_EQ(raised, 30) << events;
  const double dropped = agent.Metric("vantad_device_events_dropped_total{reason=\"queue_full\"}");
  EXPECT_GE(dropped, 30 - 10 - 1) << agent.Metrics();
  EXPECT_EQ(agent.Metric("vantad_device_events_total{event=\"device_new\"}"), 30);

  // Once Redis answers again, what was still queued is published.
  EXPECT_TRUE(agent.Agent().WaitOutput("device events: Redis PUBLISH failed", 10s));
  ASSERT_EQ(kill(agent.Redis().Pid(), SIGCONT), 0);
  EXPECT_TRUE(agent.Agent().WaitOutput("device events: Redis PUBLISH works again", 40s));
}

}  // namespace
