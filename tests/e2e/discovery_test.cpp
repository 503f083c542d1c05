// Device discovery on a real LAN: agents in network namespaces of their own, plugged into one
// private switch, find themselves and each other over UDP 59039; a host of the test sends
// requests and datagrams the agent must refuse, and listens for the answers. Each test has a
// LAN of its own, so its broadcasts reach no agent of another test.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "qorlibs/vanta_device.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace {

using e2e::Agent;
using e2e::Datagram;
using e2e::Lan;
using e2e::UdpSocket;
using namespace std::chrono_literals;

constexpr uint16_t kApiPort = 9101;  // the default: every agent has a namespace of its own
constexpr uint16_t kDiscoveryPort = 59039;
constexpr uint16_t kReplyPort = 50000;
constexpr int kPeerHost = 200;
const std::string kLicence = "var/qort/.data/.license/licinfo.QOR";
const std::string kDecryptError = "qor_disc_udp_listen@90 decript error: ";

struct Identity {
  int64_t devid;
  int64_t clienteid;
  std::string gid;
};

void WriteIdentity(const Agent& a, const Identity& id) {
  a.WriteFile(kLicence, "[licinfo]\nid = " + std::to_string(id.devid) + "\nclienteid = " +
                            std::to_string(id.clienteid) + "\nGID = " + id.gid + "\n");
}

TQORDeviceScanResult DeviceList(pid_t ns, uint16_t port) {
  TQORDeviceScanResult r;
  qjson::Read(e2e::HttpIn(ns, port, "GET", "/zebdevs/DevicesFound.QORT").body, r);
  return r;
}

const QORDeviceScanType* FindIp(const TQORDeviceScanResult& r, const std::string& ip) {
  if (!r.Devices) return nullptr;
  for (const auto& d : *r.Devices)
    if (d.Ip == ip) return &d;
  return nullptr;
}

// Reads the agent's list until `ready` holds for it, within `limit`; the last list read.
TQORDeviceScanResult AwaitList(pid_t ns, uint16_t port,
                               const std::function<bool(const TQORDeviceScanResult&)>& ready,
                               std::chrono::milliseconds limit) {
  TQORDeviceScanResult r;
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    r = DeviceList(ns, port);
    if (ready(r)) return r;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return r;
}

bool Lists(const TQORDeviceScanResult& r, const std::string& ip) {
  return FindIp(r, ip) != nullptr;
}

std::string Describe(const TQORDeviceScanResult& r) {
  return qjson::Marshal(r.Devices);
}

// Every place `what` occurs in `text`.
std::vector<size_t> Occurrences(const std::string& text, const std::string& what) {
  std::vector<size_t> at;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    at.push_back(p);
  return at;
}

void ExpectListedAgent(const TQORDeviceScanResult& r, const std::string& ip, const Identity& id) {
  SCOPED_TRACE(ip);
  const QORDeviceScanType* d = FindIp(r, ip);
  ASSERT_NE(d, nullptr) << Describe(r);
  EXPECT_EQ(d->App, "vantad");
  EXPECT_EQ(d->ClienteId, id.clienteid);
  EXPECT_EQ(d->Devid, id.devid);
  EXPECT_EQ(d->IdShowStr, id.gid);
  EXPECT_TRUE(d->FromBroadcast);
  EXPECT_FALSE(d->Port.has_value());  // a reply, not a request
}

struct Member {
  int host;
  Identity id;
  uint16_t api_port;
};

struct Shape {
  const char* name;
  std::vector<Member> members;
};

TEST(DiscoveryLan, AgentsListThemselvesAndEachOther) {
  const Shape shapes[] = {
      {"two agents",
       {{1, {3101, 71, "300 003 101"}, kApiPort}, {2, {3102, 72, "300 003 102"}, kApiPort}}},
      {"three agents, one serving its API on another port",
       {{11, {3111, 81, "300 003 111"}, kApiPort},
        {12, {3112, 82, "300 003 112"}, 9200},
        {13, {3113, 83, "300 003 113"}, kApiPort}}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Lan lan;
    std::vector<std::unique_ptr<Agent>> agents;
    for (const Member& m : shape.members) {
      agents.push_back(std::make_unique<Agent>());
      WriteIdentity(*agents.back(), m.id);
      std::vector<std::string> args;
      if (m.api_port != kApiPort) args = {"-port", std::to_string(m.api_port)};
      lan.StartAgent(*agents.back(), m.host, args);
    }
    for (size_t i = 0; i < agents.size(); ++i)
      ASSERT_TRUE(e2e::WaitServingIn(agents[i]->Pid(), shape.members[i].api_port))
          << agents[i]->Output();

    for (size_t i = 0; i < agents.size(); ++i) {
      const Member& me = shape.members[i];
      const pid_t ns = agents[i]->Pid();
      const std::string my_ip = Lan::Address(me.host);
      SCOPED_TRACE(my_ip);
      // Its own request comes back to it: it lists itself at its LAN address.
      auto r = AwaitList(
          ns, me.api_port, [&](const TQORDeviceScanResult& l) { return Lists(l, my_ip); }, 10s);
      ExpectListedAgent(r, my_ip, me.id);
      EXPECT_EQ(r.Server_id, me.id.devid);
      r = AwaitList(
          ns, me.api_port,
          [&](const TQORDeviceScanResult& l) {
            for (const Member& m : shape.members)
              if (!Lists(l, Lan::Address(m.host))) return false;
            return true;
          },
          15s);
      for (const Member& m : shape.members) ExpectListedAgent(r, Lan::Address(m.host), m.id);
      // One record per address: nothing else is on this LAN.
      EXPECT_EQ(r.DevCount, static_cast<int64_t>(shape.members.size())) << Describe(r);
    }
  }
}

// The description an agent sends: its identity, the sending time and the program's name,
// in this order.
void ExpectDescription(const std::string& sealed, const Identity& id) {
  const std::string text = C_DeCrypt_String(sealed);
  ASSERT_FALSE(text.empty()) << sealed;
  const std::regex shape("\\{\"tick\":(\\d+),\"clienteId\":" + std::to_string(id.clienteid) +
                         ",\"devid\":" + std::to_string(id.devid) + ",\"idShowStr\":\"" + id.gid +
                         "\",\"app\":\"vantad\",\"builddate\":\"[^\"]*\"\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_GT(std::stoll(m[1].str()), 1600000000);  // Unix seconds
}

TEST(DiscoveryLan, RequestIsAnsweredDirectAndByBroadcastAtTheNamedPort) {
  Lan lan;
  Agent a;
  const Identity id{3201, 91, "300 003 201"};
  WriteIdentity(a, id);
  lan.StartAgent(a, 1);
  const pid_t peer = lan.AddHost(kPeerHost);
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), kApiPort)) << a.Output();
  // Listing itself shows the listener is up.
  ASSERT_TRUE(
      Lists(AwaitList(
                a.Pid(), kApiPort,
                [](const TQORDeviceScanResult& l) { return Lists(l, Lan::Address(1)); }, 10s),
            Lan::Address(1)))
      << a.Output();

  UdpSocket replies(peer, kReplyPort), source(peer, 0);
  ASSERT_TRUE(source.SendTo(Lan::Address(1), kDiscoveryPort,
                            C_Encrypt_String(R"({"port":50000,"tick":1})")));
  std::vector<Datagram> got;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 2 && std::chrono::steady_clock::now() < end)
    if (auto d = replies.Receive(100ms)) got.push_back(*d);
  // A third answer would be one too many.
  if (auto d = replies.Receive(1s)) got.push_back(*d);
  ASSERT_EQ(got.size(), 2u) << a.Output();
  std::set<std::string> destinations;
  for (const Datagram& d : got) {
    EXPECT_EQ(d.from_ip, Lan::Address(1));
    EXPECT_NE(d.from_port, kDiscoveryPort);  // from a fresh port, not the listener's
    ExpectDescription(d.bytes, id);
    destinations.insert(d.to_ip);
  }
  EXPECT_EQ(destinations, (std::set<std::string>{Lan::Address(kPeerHost), "255.255.255.255"}));
  EXPECT_FALSE(source.Receive(500ms).has_value());
  // A requester is not a device of the list.
  EXPECT_FALSE(Lists(DeviceList(a.Pid(), kApiPort), Lan::Address(kPeerHost)));
}

std::string SealedUnderAnotherKey(const std::string& text) {
  qor::seal::SealParams p;
  p.key = "ANOTHER-KEY-0123";
  std::string out;
  EXPECT_EQ(qor::seal::Seal(text, p, out), qor::seal::kOk);
  return out;
}

TEST(DiscoveryLan, OnlyTextsSealedUnderTheKeyAreRead) {
  Lan lan;
  Agent a;
  WriteIdentity(a, {3301, 93, "300 003 301"});
  lan.StartAgent(a, 1);
  const pid_t peer = lan.AddHost(kPeerHost);
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), kApiPort)) << a.Output();
  ASSERT_TRUE(
      Lists(AwaitList(
                a.Pid(), kApiPort,
                [](const TQORDeviceScanResult& l) { return Lists(l, Lan::Address(1)); }, 10s),
            Lan::Address(1)))
      << a.Output();

  const std::string reply =
      R"({"devid":4242,"clienteId":5,"idShowStr":"000 004 242","app":"peer"})";
  const std::string request = R"({"port":50000,"tick":1})";
  const std::string sealed_reply = C_Encrypt_String(reply);
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"plain reply", reply},
      {"plain request", request},
      {"reply sealed under another key", SealedUnderAnotherKey(reply)},
      {"request sealed under another key", SealedUnderAnotherKey(request)},
      {"sealed reply without its trailer", sealed_reply.substr(0, sealed_reply.size() - 32)},
  };
  UdpSocket replies(peer, kReplyPort), source(peer, 0);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(source.SendTo(Lan::Address(1), kDiscoveryPort, c.bytes));
    EXPECT_TRUE(a.WaitOutput(kDecryptError + c.bytes, 5s)) << a.Output();
  }
  // Every one of them was handled (logged) by now: none was listed or answered.
  auto r = DeviceList(a.Pid(), kApiPort);
  EXPECT_FALSE(Lists(r, Lan::Address(kPeerHost))) << Describe(r);
  EXPECT_FALSE(replies.Receive(1s).has_value());

  // A sealed record with a null port is a reply, whoever sent it.
  ASSERT_TRUE(source.SendTo(
      Lan::Address(1), kDiscoveryPort,
      C_Encrypt_String(
          R"({"devid":4242,"clienteId":5,"idShowStr":"000 004 242","app":"peer","port":null})")));
  r = AwaitList(
      a.Pid(), kApiPort,
      [](const TQORDeviceScanResult& l) { return Lists(l, Lan::Address(kPeerHost)); }, 5s);
  const QORDeviceScanType* d = FindIp(r, Lan::Address(kPeerHost));
  ASSERT_NE(d, nullptr) << Describe(r) << a.Output();
  EXPECT_TRUE(d->FromBroadcast);
  EXPECT_EQ(d->Devid, 4242);
  EXPECT_EQ(d->ClienteId, 5);
  EXPECT_EQ(d->App, "peer");
  EXPECT_FALSE(d->Port.has_value());
  EXPECT_FALSE(replies.Receive(500ms).has_value());
}

// A datagram that does not open is logged as received, but escaped: a text made to look like
// lines of the agent's own (with terminal codes to hide the real one) stays inside its line.
// A LAN host can send such datagrams as fast as it likes, so the lines are ten a minute; the
// rest are counted, and what was logged before the flood stays in the file.
TEST(DiscoveryLan, UndecryptableDatagramsAreLoggedEscapedAndTenAMinute) {
  constexpr uint16_t kOperatorPort = 9102;
  Lan lan;
  Agent a;
  WriteIdentity(a, {3311, 93, "300 003 311"});
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(kOperatorPort));
  lan.StartAgent(a, 1);
  const pid_t peer = lan.AddHost(kPeerHost);
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), kApiPort)) << a.Output();
  const std::string log_file = "var/qort/log//QORT-vantad-console.log";
  const std::string before = a.ReadFile(log_file);
  ASSERT_NE(before.find("Webserver not running\n"), std::string::npos) << before;

  UdpSocket source(peer, 0);
  const std::string forged = "x\n2027/01/02 10:00:00 Redis save OK: 77\x1b[1A\x1b[2K\r";
  ASSERT_TRUE(source.SendTo(Lan::Address(1), kDiscoveryPort, forged));
  const std::string escaped =
      kDecryptError + "x\\x0a2027/01/02 10:00:00 Redis save OK: 77\\x1b[1A\\x1b[2K\\x0d\n";
  ASSERT_TRUE(a.WaitOutput(escaped, 5s)) << a.Output();
  constexpr int kJunk = 40;
  for (int i = 0; i < kJunk; ++i)
    ASSERT_TRUE(source.SendTo(Lan::Address(1), kDiscoveryPort, "junk " + std::to_string(i)));

  const std::string suppressed =
      "vantad_log_lines_total{result=\"suppressed\"} " + std::to_string(kJunk + 1 - 10) + "\n";
  e2e::HttpReply m;
  for (int i = 0; i < 50; ++i) {
    m = e2e::HttpIn(a.Pid(), kOperatorPort, "GET", "/metrics");
    if (m.body.find(suppressed) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(m.body.find(suppressed), std::string::npos) << m.body;
  const std::string log = a.ReadFile(log_file);
  EXPECT_EQ(log.rfind(before, 0), 0u) << "the lines before the datagrams stay in place";
  size_t lines = 0;
  for (size_t p = log.find(kDecryptError); p != std::string::npos;
       p = log.find(kDecryptError, p + 1))
    ++lines;
  EXPECT_EQ(lines, 10u) << log;
  EXPECT_NE(log.find(kDecryptError + "junk 8\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kDecryptError + "junk 9\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no terminal code reached the log";
  EXPECT_EQ(log.find("\n2027/01/02 10:00:00 Redis save OK"), std::string::npos) << log;
}

// A list at its bound (max_devices) in a running agent: replies from more addresses than it
// holds leave it at the bound, the newest sender listed, the evictions counted and logged; the
// device route still gives the whole list, and the operator's status view pages the same list
// in the same order.
TEST(DiscoveryLan, AFullListKeepsItsBoundAndTheStatusViewPagesIt) {
  Lan lan;
  Agent a;
  WriteIdentity(a, {3401, 94, "300 003 401"});
  constexpr uint16_t kOperatorPort = 9102;
  a.AddSetting("max_devices = 3");
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(kOperatorPort));
  lan.StartAgent(a, 1);
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), kApiPort)) << a.Output();
  const auto status = [&](const std::string& query) {
    const auto reply = e2e::HttpIn(a.Pid(), kOperatorPort, "GET", "/status.json" + query);
    std::pair<int64_t, std::vector<std::string>> out{-1, {}};
    if (reply.status != 200) return out;
    const boost::json::value v = boost::json::parse(reply.body);
    out.first = v.at("devices_total").as_int64();
    if (v.at("devices").is_array())
      for (const auto& d : v.at("devices").as_array())
        out.second.emplace_back(d.at("ip").as_string().c_str());
    return out;
  };
  for (int i = 0; i < 100 && status("").first < 0; ++i) std::this_thread::sleep_for(100ms);
  std::vector<pid_t> peers;
  for (int n = 0; n < 5; ++n) peers.push_back(lan.AddHost(kPeerHost + n));
  for (int n = 0; n < 5; ++n) {
    UdpSocket source(peers[n], 0);
    ASSERT_TRUE(source.SendTo(
        Lan::Address(1), kDiscoveryPort,
        C_Encrypt_String(R"({"devid":)" + std::to_string(5000 + n) + R"(,"app":"peer"})")));
    std::this_thread::sleep_for(50ms);
  }
  const std::string newest = Lan::Address(kPeerHost + 4);
  const auto r = AwaitList(
      a.Pid(), kApiPort, [&](const TQORDeviceScanResult& l) { return Lists(l, newest); }, 10s);
  SCOPED_TRACE(a.Output());
  ASSERT_TRUE(r.Devices) << Describe(r);
  EXPECT_EQ(r.Devices->size(), 3u) << Describe(r);
  EXPECT_EQ(r.DevCount, 3);
  EXPECT_EQ(FindIp(r, newest)->Devid, 5004);
  EXPECT_TRUE(a.WaitOutput("devices: list full (3), 1 entry seen longest ago replaced", 5s));
  const std::string metrics = e2e::HttpIn(a.Pid(), kOperatorPort, "GET", "/metrics").body;
  const std::smatch m = [&] {
    std::smatch out;
    std::regex_search(metrics, out, std::regex("\nvantad_devices_evicted_total ([0-9]+)\n"));
    return out;
  }();
  ASSERT_FALSE(m.empty()) << metrics;
  // Five peers into three places: two given up at least, a third when the agent's own reply
  // came in first.
  EXPECT_GE(std::stoi(m[1]), 2) << "five peers' addresses (and maybe the agent's own) into three";

  // The status view: one page at a time, in the list's order (the device route's), with the
  // whole list's size. The agent's own reply to its next request may change the list
  // meanwhile: then the pages are read again.
  bool same = false;
  for (int attempt = 0; attempt < 5 && !same; ++attempt) {
    const TQORDeviceScanResult whole = DeviceList(a.Pid(), kApiPort);
    ASSERT_TRUE(whole.Devices);
    std::vector<std::string> order;
    for (const auto& d : *whole.Devices) order.push_back(d.Ip);
    ASSERT_EQ(order.size(), 3u);
    const struct {
      const char* query;
      std::vector<std::string> want;
    } pages[] = {
        {"", order},
        {"?offset=0&limit=2", {order[0], order[1]}},
        {"?offset=2&limit=2", {order[2]}},
        {"?offset=1&limit=1", {order[1]}},
        {"?offset=9", {}},
    };
    std::vector<std::pair<int64_t, std::vector<std::string>>> got;
    for (const auto& p : pages) got.push_back(status(p.query));
    same = status("").second == order;
    if (!same) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(pages[i].query);
      EXPECT_EQ(got[i].first, 3);
      EXPECT_EQ(got[i].second, pages[i].want);
    }
  }
  EXPECT_TRUE(same) << "the list kept changing";
}

TEST(DiscoveryLan, BusyDiscoveryPortIsRetriedAndTheListPulled) {
  Lan lan;
  Agent a;
  WriteIdentity(a, {3401, 94, "300 003 401"});
  // Another program holds the port in the agent's namespace before the agent runs.
  std::optional<UdpSocket> holder;
  lan.StartAgent(a, 1, {}, [&](pid_t ns) { holder.emplace(ns, kDiscoveryPort); });
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(e2e::WaitServingIn(a.Pid(), kApiPort)) << a.Output();

  const std::string busy = "Udp listen port: 59039 Some error";
  const auto end = std::chrono::steady_clock::now() + 15s;
  std::string out;
  do {
    out = a.Output();
    if (Occurrences(out, busy).size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  const auto failures = Occurrences(out, busy);
  ASSERT_GE(failures.size(), 2u) << out;
  // After the first failed attempt, before the next: a pull from the serving instance.
  const auto pulls = Occurrences(out, "Get devices from HttpServer");
  EXPECT_TRUE(std::any_of(pulls.begin(), pulls.end(), [&](size_t p) {
    return p > failures[0] && p < failures[1];
  })) << out;
  const auto r = e2e::HttpIn(a.Pid(), kApiPort, "GET", "/zebdevs/DevicesFound.QORT");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("_server_id":3401,)"), std::string::npos) << r.body;
}

TEST(DiscoveryLan, SecondAgentOfTheInstallationPullsTheServersList) {
  Lan lan;
  Agent first, second;
  const Identity id{3501, 95, "300 003 501"};
  WriteIdentity(first, id);
  WriteIdentity(second, id);
  lan.StartAgent(first, 1);
  ASSERT_TRUE(e2e::WaitServingIn(first.Pid(), kApiPort)) << first.Output();
  ASSERT_TRUE(
      Lists(AwaitList(
                first.Pid(), kApiPort,
                [](const TQORDeviceScanResult& l) { return Lists(l, Lan::Address(1)); }, 10s),
            Lan::Address(1)))
      << first.Output();

  Lan::StartAgentIn(second, first.Pid());
  EXPECT_TRUE(second.WaitOutput("Webserver running", 15s)) << second.Output();
  const std::string pulled = "Get devices from HttpServer qort-devices: 1 OK: ";
  ASSERT_TRUE(second.WaitOutput(pulled, 15s)) << second.Output();
  const std::string out = second.Output();
  const size_t at = out.find(pulled);
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(R"("ip":")" + Lan::Address(1) + "\""), std::string::npos) << line;
  EXPECT_NE(line.find(R"("_server_id":3501,)"), std::string::npos) << line;
  // A client: it neither serves nor scans.
  EXPECT_EQ(out.find("Webserver not running"), std::string::npos) << out;
  EXPECT_EQ(out.find("Iniciando webserver e scanner"), std::string::npos) << out;
}

}  // namespace
