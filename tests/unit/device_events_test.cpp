// Device change events derived from sightings and scan ends: tables of what the finders saw and
// the events that must come of it; the JSON the suite receives; the merge's report of its
// sightings; the bounded delivery queue.
#include "vantad/scan/device_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/metrics.h"
#include "vantad/event_bus.h"
#include "vantad/scan/devscan.h"

namespace {

using devevents::TDeviceEvent;
using devevents::TDeviceEvents;
using devevents::TSource;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TSource SourceNamed(const std::string& w) {
  if (w == "arp") return TSource::kArp;
  if (w == "icmp") return TSource::kIcmp;
  if (w == "onvif") return TSource::kOnvif;
  return TSource::kUdp;
}

// One event as "event ip mac [old=MAC] source".
std::string Short(const TDeviceEvent& e) {
  std::string s = e.Event + " " + e.Ip + " " + e.Mac;
  if (e.Old_mac) s += " old=" + *e.Old_mac;
  return s + " " + e.Source;
}

// Runs a script against a fresh tracker and returns the events in order. Lines:
//   arp|icmp|udp|onvif IP [MAC]  a sighting
//   begin|end KIND                a scan of that kind begins or ends
//   cover KIND                    the running scan looked at 10.0.0.0/24 (onvif: everything)
//   scan KIND                     begin, cover and end, with nothing seen
//   baseline                      an ARP scan and an ONVIF pass that saw nothing
std::vector<std::string> Play(const std::vector<std::string>& script) {
  qor::TPublished<TQORLicense> me;
  std::vector<std::string> got;
  TDeviceEvents ev(me, [&](const TDeviceEvent& e) { got.push_back(Short(e)); });
  const auto cover = [&](TSource k) {
    if (k == TSource::kOnvif)
      ev.Covered(k, {0, UINT32_MAX});
    else
      ev.Covered(k, {0x0a000000, 0x0a0000ff});
  };
  for (const std::string& line : script) {
    const auto w = Words(line);
    if (w[0] == "begin") {
      ev.BeginScan(SourceNamed(w[1]));
    } else if (w[0] == "end") {
      ev.EndScan(SourceNamed(w[1]));
    } else if (w[0] == "cover") {
      cover(SourceNamed(w[1]));
    } else if (w[0] == "scan") {
      ev.BeginScan(SourceNamed(w[1]));
      cover(SourceNamed(w[1]));
      ev.EndScan(SourceNamed(w[1]));
    } else if (w[0] == "baseline") {
      for (TSource k : {TSource::kArp, TSource::kOnvif}) {
        ev.BeginScan(k);
        cover(k);
        ev.EndScan(k);
      }
    } else {
      devevents::TSighting s;
      s.source = SourceNamed(w[0]);
      s.ip = w[1];
      if (w.size() > 2) s.mac = w[2];
      ev.Seen(s);
    }
  }
  return got;
}

struct Case {
  const char* name;
  std::vector<std::string> script;
  std::vector<std::string> want;
};

const Case kCases[] = {
    {"what the first ARP scan, its sweeps and the ONVIF pass after it see is the baseline",
     {"udp 10.0.0.9", "begin arp", "begin icmp", "cover icmp", "icmp 10.0.0.2 02:00:00:00:00:02",
      "end icmp", "cover arp", "arp 10.0.0.3 02:00:00:00:00:03", "end arp", "begin onvif",
      "cover onvif", "onvif 10.0.0.4", "end onvif", "udp 10.0.0.10",
      "arp 10.0.0.11 02:00:00:00:00:0b", "icmp 10.0.0.2 02:00:00:00:00:02"},
     {"device_new 10.0.0.10  udp", "device_new 10.0.0.11 02:00:00:00:00:0B arp"}},
    {"an ONVIF pass before any ARP scan ends no baseline",
     {"scan onvif", "icmp 10.0.0.2", "baseline", "icmp 10.0.0.3"},
     {"device_new 10.0.0.3  icmp"}},
    {"another MAC is news once; case, blanks and sightings without a MAC are no change",
     {"baseline", "icmp 10.0.0.5 02:ab:00:00:00:01", "icmp 10.0.0.5  02:AB:00:00:00:01 ",
      "udp 10.0.0.5", "arp 10.0.0.5 02:ab:00:00:00:02", "arp 10.0.0.5 02:AB:00:00:00:02",
      "icmp 10.0.0.5 02:ab:00:00:00:01", "arp 10.0.0.5 02:ab:00:00:00:03"},
     {"device_new 10.0.0.5 02:AB:00:00:00:01 icmp",
      "device_mac_changed 10.0.0.5 02:AB:00:00:00:02 old=02:AB:00:00:00:01 arp",
      "device_mac_changed 10.0.0.5 02:AB:00:00:00:03 old=02:AB:00:00:00:01 arp"}},
    {"two hosts answering ARP for one address within one scan",
     {"begin arp", "cover arp", "arp 10.0.0.6 02:00:00:00:00:61", "arp 10.0.0.6 02:00:00:00:00:62",
      "arp 10.0.0.6 02:00:00:00:00:61", "end arp"},
     {"device_mac_changed 10.0.0.6 02:00:00:00:00:62 old=02:00:00:00:00:61 arp"}},
    {"a first MAC after sightings without one is the kept MAC, not a change",
     {"udp 10.0.0.7", "icmp 10.0.0.7 02:00:00:00:00:07", "icmp 10.0.0.7 02:00:00:00:00:70"},
     {"device_mac_changed 10.0.0.7 02:00:00:00:00:70 old=02:00:00:00:00:07 icmp"}},
    {"gone after two missed scans of each kind that had seen it, back when it answers",
     {"baseline", "begin arp", "begin icmp", "cover icmp", "icmp 10.0.0.8 02:00:00:00:00:08",
      "end icmp", "cover arp", "arp 10.0.0.8 02:00:00:00:00:08", "end arp",
      // round 1: both miss; round 2: the sweep misses again, then the ARP scan
      "scan icmp", "scan arp", "scan icmp", "scan arp", "scan icmp", "scan arp", "icmp 10.0.0.8",
      "scan icmp", "scan arp", "arp 10.0.0.8 02:00:00:00:00:08"},
     {"device_new 10.0.0.8 02:00:00:00:00:08 icmp", "device_gone 10.0.0.8 02:00:00:00:00:08 arp",
      "device_back 10.0.0.8 02:00:00:00:00:08 icmp"}},
    {"one finder that still hears it keeps it from going",
     {"icmp 10.0.0.8", "arp 10.0.0.8", "scan icmp", "begin arp", "cover arp", "arp 10.0.0.8",
      "end arp", "scan icmp", "scan icmp", "scan icmp"},
     {}},
    {"a host only the sweep saw goes with the sweeps; ARP scans that never saw it do not count",
     {"icmp 10.0.0.9", "scan arp", "scan arp", "scan icmp", "scan icmp", "scan icmp"},
     {"device_gone 10.0.0.9  icmp"}},
    {"scans that did not look at the address miss nothing",
     {"icmp 10.0.0.9", "icmp 10.1.0.9", "scan icmp", "begin icmp", "end icmp", "begin icmp",
      "end icmp", "scan icmp"},
     {"device_gone 10.0.0.9  icmp"}},
    {"nested sweeps of one ARP scan are one ICMP scan",
     {"icmp 10.0.0.9", "begin icmp", "scan icmp", "scan icmp", "end icmp", "begin icmp",
      "scan icmp", "end icmp"},
     {"device_gone 10.0.0.9  icmp"}},
    {"a device seen only by discovery never goes",
     {"udp 10.0.0.12", "scan icmp", "scan icmp", "scan arp", "scan arp", "scan onvif",
      "scan onvif"},
     {}},
    {"cameras: new, gone after two missed passes, back",
     {"baseline", "onvif 10.0.0.13", "scan onvif", "scan onvif", "scan onvif", "onvif 10.0.0.13"},
     {"device_new 10.0.0.13  onvif", "camera_new 10.0.0.13  onvif", "camera_gone 10.0.0.13  onvif",
      "camera_back 10.0.0.13  onvif"}},
    {"a listed host that starts answering ONVIF is a new camera, not a new device",
     {"baseline", "icmp 10.0.0.14 02:00:00:00:00:0e", "onvif 10.0.0.14"},
     {"device_new 10.0.0.14 02:00:00:00:00:0E icmp",
      "camera_new 10.0.0.14 02:00:00:00:00:0E onvif"}},
    {"a camera of the baseline raises nothing new; a failed probe misses no camera",
     {"begin arp", "end arp", "begin onvif", "cover onvif", "onvif 10.0.0.15", "end onvif",
      "begin onvif", "end onvif", "begin onvif", "end onvif", "scan onvif"},
     {}},
};

TEST(DeviceEvents, SightingsGiveTheirEvents) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Play(c.script), c.want);
  }
}

TEST(DeviceEvents, EventJsonCarriesTheAgentsIdentity) {
  qor::TPublished<TQORLicense> me;
  me.Change([](TQORLicense& l) {
    l.ClienteId = 4368;
    l.DevId = 1294;
  });
  std::vector<std::string> got;
  TDeviceEvents ev(
      me, [&](const TDeviceEvent& e) { got.push_back(qjson::Marshal(e)); },
      [](std::string_view mac) { return mac.substr(0, 8) == "02:AB:CD" ? "Acme <Cams>" : ""; });
  ev.BeginScan(TSource::kArp);
  ev.EndScan(TSource::kArp);
  ev.BeginScan(TSource::kOnvif);
  ev.EndScan(TSource::kOnvif);
  ev.Seen({TSource::kIcmp, "10.0.0.2", "02:ab:cd:00:00:01", "portaria", ""});
  ev.Seen({TSource::kOnvif, "10.0.0.2", "", "Camera Onvif", "Cam-Portao"});
  ev.Seen({TSource::kArp, "10.0.0.2", "02:ab:cd:00:00:02", "", ""});
  ASSERT_EQ(got.size(), 3u);
  const std::string tail = R"(,"_server_id":1294,"_server_clienteid":4368})";
  const auto strip_time = [](const std::string& j) {
    const size_t a = j.find(R"("time":")");
    const size_t b = j.find('"', a + 8);
    return j.substr(0, a) + j.substr(b + 2);
  };
  EXPECT_EQ(strip_time(got[0]),
            R"({"event":"device_new","ip":"10.0.0.2","mac":"02:AB:CD:00:00:01",)"
            R"("vendor":"Acme \u003cCams\u003e","name":"portaria","source":"icmp")" +
                tail);
  EXPECT_EQ(strip_time(got[1]),
            R"({"event":"camera_new","ip":"10.0.0.2","mac":"02:AB:CD:00:00:01",)"
            R"("vendor":"Acme \u003cCams\u003e","name":"Cam-Portao","source":"onvif")" +
                tail);
  EXPECT_EQ(strip_time(got[2]),
            R"({"event":"device_mac_changed","ip":"10.0.0.2","mac":"02:AB:CD:00:00:02",)"
            R"("old_mac":"02:AB:CD:00:00:01","vendor":"Acme \u003cCams\u003e",)"
            R"("name":"Cam-Portao","source":"arp")" +
                tail);
  // The time as the records write theirs.
  TDeviceEvent e;
  ASSERT_TRUE(qjson::Read(got[0], e));
  EXPECT_FALSE(e.Time.IsZero());
  EXPECT_LE(std::abs(e.Time.unix_sec - qor::TTime::Now().unix_sec), 5);
}

// The merge reports each sighting with the finder's own MAC, while the list keeps its first.
TEST(DeviceEvents, TheMergeReportsTheFindersMac) {
  qor::TPublished<TQORLicense> me;
  qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  std::vector<std::string> got;
  TDeviceEvents ev(me, [&](const TDeviceEvent& e) { got.push_back(Short(e)); });
  scan.SetEvents(&ev);
  const auto sighting = [&](const char* mac, auto mark) {
    QORDeviceScanType d;
    d.Ip = " 10.0.0.20 ";
    d.Mac = mac;
    mark(d);
    scan.InsertDev(d);
  };
  const auto icmp = [](QORDeviceScanType& d) { d.Icmp = true; };
  // A suite device's reply may claim any mark; the listener's own mark decides.
  const auto udp = [](QORDeviceScanType& d) {
    d.FromBroadcast = true;
    d.Onvif = true;
  };
  sighting("02:00:00:00:00:aa", icmp);
  sighting("02:00:00:00:00:bb", icmp);
  sighting("", udp);
  sighting("02:00:00:00:00:cc", [](QORDeviceScanType&) {});  // no finder's mark: not reported
  // No scan has ended: the first sighting is the baseline.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "device_mac_changed 10.0.0.20 02:00:00:00:00:BB old=02:00:00:00:00:AA icmp"}));
  const auto list = scan.CopyDevices();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Mac, "02:00:00:00:00:AA");
  const auto t = ev.Track("10.0.0.20");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->macs, (std::vector<std::string>{"02:00:00:00:00:AA", "02:00:00:00:00:BB"}));
  EXPECT_FALSE(t->last_seen[static_cast<size_t>(TSource::kUdp)].IsZero());
  EXPECT_TRUE(t->last_seen[static_cast<size_t>(TSource::kOnvif)].IsZero());
}

// The value of one series of /metrics; ~0 when it is not there.
unsigned long long Metric(const std::string& series) {
  const std::string page = vmetrics::Render({});
  const size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(page.substr(at + series.size() + 2));
}

// One address answering with ever new MACs (forged ARP replies): it keeps its first MAC and the
// latest fifteen others, and raises at most ten device_mac_changed in any hour, the rest
// counted as dropped for their rate. Another address has an hour of its own; an hour after the
// first ones, ten more may come. The hour is the tracker's own clock.
TEST(DeviceEvents, OneAddressKeepsSixteenMacsAndTenChangesAnHour) {
  qor::TPublished<TQORLicense> me;
  std::vector<std::string> got;
  TDeviceEvents ev(me, [&](const TDeviceEvent& e) { got.push_back(Short(e)); });
  const qor::TTime start = qor::TTime::Now();
  qor::TTime now = start;
  ev.SetClock([&] { return now; });
  const auto at = [&](std::chrono::seconds s) {
    now = qor::TTime::FromUnixNano(start.UnixNano() + std::chrono::nanoseconds(s).count(), 0);
  };
  const std::string series = "vantad_device_events_dropped_total{reason=\"rate_limited\"}";
  const auto before = Metric(series);
  ASSERT_NE(before, ~0ull) << "the counter is shown from the start";
  const auto mac = [](int i) {
    char b[18];
    std::snprintf(b, sizeof b, "02:00:00:00:%02X:%02X", i / 256, i % 256);
    return std::string(b);
  };
  const auto arp = [&](const char* ip, int i) { ev.Seen({TSource::kArp, ip, mac(i), "", ""}); };

  for (int i = 0; i < 100; ++i) arp("10.0.0.9", i);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], "device_mac_changed 10.0.0.9 " + mac(1) + " old=" + mac(0) + " arp");
  EXPECT_EQ(got[9], "device_mac_changed 10.0.0.9 " + mac(10) + " old=" + mac(0) + " arp");
  EXPECT_EQ(ev.RateLimited(), 89u);
  EXPECT_EQ(Metric(series), before + 89);
  auto t = ev.Track("10.0.0.9");
  ASSERT_TRUE(t);
  std::vector<std::string> kept = {mac(0)};
  for (int i = 85; i < 100; ++i) kept.push_back(mac(i));
  EXPECT_EQ(t->macs, kept);
  EXPECT_EQ(t->kept_mac, mac(0));
  arp("10.0.0.9", 99);  // kept: no news, nothing counted
  arp("10.0.0.9", 1);   // no longer kept: news again, but over the hour's bound
  EXPECT_EQ(ev.RateLimited(), 90u);

  arp("10.0.0.10", 0);
  arp("10.0.0.10", 1);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[10], "device_mac_changed 10.0.0.10 " + mac(1) + " old=" + mac(0) + " arp");

  at(std::chrono::minutes(59));
  arp("10.0.0.9", 200);
  EXPECT_EQ(got.size(), 11u);
  at(std::chrono::minutes(60) + std::chrono::seconds(1));
  for (int i = 300; i < 312; ++i) arp("10.0.0.9", i);
  EXPECT_EQ(got.size(), 21u);
  EXPECT_EQ(ev.RateLimited(), 93u);
  EXPECT_EQ(Metric(series), before + 93);
  EXPECT_EQ(ev.Track("10.0.0.9")->macs.size(), 16u);
}

// A banner or camera name as long as a datagram allows is kept for the events cut to whole
// characters within the bound: the list holds the whole text, the tracker no second copy.
TEST(DeviceEvents, NamesAreKeptWithinTheirBound) {
  qor::TPublished<TQORLicense> me;
  std::vector<std::string> names;
  TDeviceEvents ev(me, [&](const TDeviceEvent& e) { names.push_back(e.Name); });
  for (TSource k : {TSource::kArp, TSource::kOnvif}) {  // the baseline: news from now on
    ev.BeginScan(k);
    ev.EndScan(k);
  }
  const std::string accented = "\xc3\xa9";  // one character, two bytes
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {"porta", "porta"},
      {std::string(devevents::kMaxNameBytes, 'a'), std::string(devevents::kMaxNameBytes, 'a')},
      {std::string(4000, 'b'), std::string(devevents::kMaxNameBytes, 'b')},
      // The bound falls inside the last character: it is left out whole.
      {std::string(devevents::kMaxNameBytes - 1, 'c') + accented,
       std::string(devevents::kMaxNameBytes - 1, 'c')},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ip = "10.0.1." + std::to_string(++n);
    ev.Seen({TSource::kUdp, ip, "", c.name, ""});
    ev.Seen({TSource::kOnvif, ip, "", "", c.name});
    ASSERT_TRUE(ev.Track(ip));
    EXPECT_EQ(ev.Track(ip)->banner, c.kept);
    EXPECT_EQ(ev.Track(ip)->onvif_name, c.kept);
  }
  ASSERT_EQ(names.size(), 8u);  // device_new, then camera_new, for each
  EXPECT_EQ(names[5], std::string(devevents::kMaxNameBytes, 'b'));
}

TEST(EventBus, KeepsTheLastEventsNewestFirst) {
  TEventBus bus;
  bus.Start({});  // no delivery: the events are still kept and counted
  for (int i = 0; i < 250; ++i) bus.Publish("device_new", "{\"n\":" + std::to_string(i) + "}");
  const std::string recent = bus.RecentJson();
  EXPECT_EQ(recent.rfind("[{\"n\":249},{\"n\":248},", 0), 0u) << recent.substr(0, 40);
  EXPECT_NE(recent.find(",{\"n\":50}]"), std::string::npos);
  EXPECT_EQ(recent.find("{\"n\":49}"), std::string::npos);
  EXPECT_EQ(bus.Dropped(), 0u);
  TEventBus empty;
  EXPECT_EQ(empty.RecentJson(), "[]");
}

// A Redis that takes connections and never answers (a listening socket nobody accepts on):
// the delivery thread waits out its timeout on the first event while the publishers go on,
// and what the queue cannot hold is counted.
TEST(EventBus, AStalledRedisFillsTheQueueAndTheRestIsDropped) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 64), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  TEventBus bus;
  TEventBusSettings s;
  s.redis_address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  s.redis_channel = "vantad:events";
  s.queue_size = 3;
  s.redis_timeout = std::chrono::milliseconds(300);
  bus.Start(s);
  for (int i = 0; i < 50; ++i) bus.Publish("device_new", "{}");
  // One event in the thread's hands at most, three waiting: the rest could not be queued.
  EXPECT_GE(bus.Dropped(), 40u);
  EXPECT_LE(bus.Dropped(), 47u);
  EXPECT_NE(bus.RecentJson().find("{}"), std::string::npos);
  bus.Stop();
  close(fd);
}

}  // namespace
