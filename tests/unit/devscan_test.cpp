// The device list's merge of sightings (what a finder reports replaces, what it does not know
// stays), its bound (the entry seen longest ago makes room, silently for the change events),
// the address lookup by device id, and the scans' requests with their scheduler.
#include "vantad/scan/devscan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qorlibs/license.h"
#include "qorlibs/seal/seal.h"
#include "tests/support/logged_dir.h"
#include "vantad/base/metrics.h"
#include "vantad/scan/device_events.h"
#include "vantad/scan/icmp_facility.h"
#include "vantad/scan/udp_discovery.h"
#include "vantad/scan/ws_discovery.h"

namespace {

QORDeviceScanType Sighting(const std::string& ip, const std::string& mac = "") {
  QORDeviceScanType d;
  d.Ip = ip;
  d.Mac = mac;
  return d;
}

// Until the merge kept what a finder does not know, an ICMP sighting erased the device id and
// the program name of the protocol reply; now only what the sighting reports replaces.
TEST(DeviceList, ASecondSightingReplacesWhatItReportsButFirstSightMacAndStickyMarks) {
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  EXPECT_FALSE(scan.CopyDevices().has_value());

  auto first = Sighting(" 10.0.0.5\t", " aa:bb:cc:00:11:22 ");
  first.Devid = 40;
  first.App = "vantad";
  first.FromBroadcast = true;
  first.Onvif = true;
  scan.InsertDev(first);
  auto list = scan.CopyDevices();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Ip, "10.0.0.5");
  EXPECT_EQ((*list)[0].Mac, "aa:bb:cc:00:11:22");  // a new address keeps its MAC as written
  EXPECT_EQ((*list)[0].Mac_info, "");
  const auto dt = (*list)[0].Dt;

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = Sighting("10.0.0.5", "11:11:11:11:11:11");  // an ICMP sighting
  second.Icmp = true;
  second.Banner = "camera";
  second.Video = true;
  scan.InsertDev(second);
  list = scan.CopyDevices();
  ASSERT_TRUE(list && list->size() == 1);
  const auto& d = (*list)[0];
  EXPECT_EQ(d.Mac, "AA:BB:CC:00:11:22");  // the first MAC stays, upper-cased
  EXPECT_EQ(d.Dt.UnixNano(), dt.UnixNano());
  EXPECT_GT(d.LastSeen.UnixNano(), dt.UnixNano());
  EXPECT_TRUE(d.Onvif);  // sticky from the first sighting
  EXPECT_TRUE(d.Video);
  EXPECT_TRUE(d.Icmp);
  EXPECT_EQ(d.Banner, "camera");
  EXPECT_EQ(d.Devid, 40);  // the sweep knows no device id: the protocol reply's stays
  EXPECT_EQ(d.App, "vantad");
  EXPECT_FALSE(d.FromBroadcast);  // a mark of the finder, not of the device

  auto other = Sighting("10.0.0.6");
  scan.InsertDev(other);
  list = scan.CopyDevices();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Ip, "10.0.0.6");  // a new address is appended
}

TEST(DeviceList, AddressByDeviceId) {
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  for (auto [ip, devid] : {std::pair<const char*, int64_t>{"10.0.0.7", 12},
                           {"10.0.0.8", 12},
                           {"10.0.0.9", me.Get()->DevId}}) {
    auto s = Sighting(ip);
    s.Devid = devid;
    scan.InsertDev(s);
  }
  EXPECT_EQ(scan.getDevIp_FromDevId(12), "10.0.0.7");  // the first listed
  EXPECT_EQ(scan.getDevIp_FromDevId(me.Get()->DevId), "127.0.0.1");
  EXPECT_EQ(scan.getDevIp_FromDevId(13), "");
}

// The value of one series of /metrics; ~0 when it is not there.
unsigned long long Metric(const std::string& series) {
  const std::string page = vmetrics::Render({});
  const size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(page.substr(at + series.size() + 2));
}

uint32_t Ip4(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return ntohl(a.s_addr);
}

std::vector<std::string> Addresses(QORDevScan& scan) {
  std::vector<std::string> out;
  if (const auto list = scan.CopyDevices())
    for (const auto& d : *list) out.push_back(d.Ip);
  return out;
}

// A full list gives up the entry seen longest ago for a new address: the rest keep their order
// of first sighting, the eviction is counted and logged once a minute with its count, and the
// change events see nothing of it: no event then, and no device_gone when sweeps miss the
// address later. What the events knew of it is given up too: when it comes back it is new.
TEST(DeviceList, AtItsBoundTheEntrySeenLongestAgoMakesRoomSilently) {
  testsupport::LoggedDir logged;
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  TScanSettings settings;
  settings.max_devices = 3;
  scan.SetScanSettings(settings);
  auto now = std::chrono::steady_clock::now();
  scan.SetClock([&] { return now; });
  std::vector<std::string> events;
  devevents::TDeviceEvents ev(
      me, [&](const devevents::TDeviceEvent& e) { events.push_back(e.Event + " " + e.Ip); });
  scan.SetEvents(&ev);
  using devevents::TSource;
  for (TSource k : {TSource::kArp, TSource::kOnvif}) {  // the baseline: news from now on
    ev.BeginScan(k);
    ev.Covered(k, {0, UINT32_MAX});
    ev.EndScan(k);
  }
  const auto before = Metric("vantad_devices_evicted_total");
  ASSERT_NE(before, ~0ull) << "the counter is shown from the start";
  const auto icmp = [&](const char* ip) {
    QORDeviceScanType d = Sighting(ip, "02:00:00:00:00:01");
    d.Icmp = true;
    scan.InsertDev(d);
  };

  icmp("10.0.0.1");
  icmp("10.0.0.2");
  icmp("10.0.0.3");
  icmp("10.0.0.1");  // seen again: .2 is now the one seen longest ago
  icmp("10.0.0.4");
  EXPECT_EQ(Addresses(scan), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(scan.DeviceCount(), 3u);
  EXPECT_EQ(scan.Evicted(), 1u);
  EXPECT_EQ(Metric("vantad_devices_evicted_total"), before + 1);
  EXPECT_EQ(logged.Count("devices: list full (3), 1 entry seen longest ago replaced"), 1u)
      << logged.Log();

  // Two sweeps that miss the given-up address: it is not reported gone.
  for (int round = 0; round < 2; ++round) {
    ev.BeginScan(TSource::kIcmp);
    ev.Covered(TSource::kIcmp, {Ip4("10.0.0.0"), Ip4("10.0.0.255")});
    for (const char* ip : {"10.0.0.1", "10.0.0.3", "10.0.0.4"}) icmp(ip);
    ev.EndScan(TSource::kIcmp);
  }
  icmp("10.0.0.2");  // back: listed anew at the end, in place of .1, seen longest ago now
  EXPECT_EQ(Addresses(scan), (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.2"}));
  EXPECT_EQ(events, (std::vector<std::string>{"device_new 10.0.0.1", "device_new 10.0.0.2",
                                              "device_new 10.0.0.3", "device_new 10.0.0.4",
                                              "device_new 10.0.0.2"}));
  EXPECT_FALSE(ev.Track("10.0.0.1")) << "nothing kept of an address given up";

  // Within the minute nothing more is logged; the next line after it counts them all.
  icmp("10.0.0.5");
  icmp("10.0.0.6");
  EXPECT_EQ(logged.Count("devices: list full"), 1u);
  now += std::chrono::seconds(61);
  icmp("10.0.0.7");
  EXPECT_EQ(logged.Count("devices: list full"), 2u);
  EXPECT_TRUE(
      logged.Logged("devices: list full (3), 4 entries seen longest ago replaced in the last 61 s"))
      << logged.Log();
  EXPECT_EQ(scan.Evicted(), 5u);
  EXPECT_EQ(Metric("vantad_devices_evicted_total"), before + 5);
  EXPECT_EQ(Addresses(scan), (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  // The pages of the operator's view, in the same order.
  size_t total = 0;
  const auto page = scan.CopyDevicesPage(1, 5, &total);
  ASSERT_TRUE(page);
  EXPECT_EQ(total, 3u);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Ip, "10.0.0.6");
  EXPECT_EQ((*page)[1].Ip, "10.0.0.7");
  EXPECT_TRUE(scan.CopyDevicesPage(3, 5, &total)->empty());
}

// What only the discovery reply of a suite device says (device and client id, display id,
// program, versions, model) stays when another finder sees the device, or a reply that does
// not carry it; the ONVIF answer of another host that names this address included.
TEST(DeviceList, ASightingKeepsTheIdentityItsFinderDoesNotKnow) {
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  const char* kB = "10.41.0.2";
  const std::string identity =
      C_Encrypt_String(R"({"clienteId":4368,"devid":7801,"idShowStr":"100 007 801","app":"vcam",)"
                       R"("builddate":"2026-12-01","versao_string":"3.1","hw_model":"R40817",)"
                       R"("hw_model_description":"Camera","hw_modeln":40817})");
  const std::string answer =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" )"
      R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><e:Body><d:ProbeMatches>)"
      R"(<d:ProbeMatch><d:Scopes>onvif://www.onvif.org/name/Porta-1</d:Scopes>)"
      R"(<d:XAddrs>http://10.41.0.2:8080/onvif/device_service</d:XAddrs></d:ProbeMatch>)"
      R"(</d:ProbeMatches></e:Body></e:Envelope>)";
  struct Case {
    const char* finder;
    std::function<void(QORDevScan&, TUdpDiscovery&)> sight;
    std::function<void(const QORDeviceScanType&)> check;  // what the finder itself reports
  };
  const std::vector<Case> cases = {
      {"icmp",
       [&](QORDevScan& scan, TUdpDiscovery&) {
         icmpsweep::Host h;
         h.active = true;
         h.addr = Ip4(kB);
         h.mac = "02:00:00:00:00:02";
         h.name = "cam-b";
         h.rtt = std::chrono::milliseconds(2);
         QORDeviceScanType d = icmpsweep::DeviceOf(h);
         scan.InsertDev(d);
       },
       [](const QORDeviceScanType& d) {
         EXPECT_TRUE(d.Icmp);
         EXPECT_FALSE(d.FromBroadcast);
         EXPECT_EQ(d.Banner, "cam-b");
         EXPECT_EQ(d.Time, std::chrono::milliseconds(2));
       }},
      {"onvif answer of host A naming B",
       [&](QORDevScan& scan, TUdpDiscovery&) {
         onvif::TAnswerOrigin origin;
         origin.networks.push_back(TIfAddr4{Ip4("10.41.0.0"), 24});
         origin.source = Ip4("10.41.0.3");
         QORDeviceScanType d;
         std::string err;
         ASSERT_EQ(onvif::ReadProbeAnswer(answer, origin, d, &err), onvif::TAnswer::kListed) << err;
         ASSERT_EQ(d.Ip, kB);
         scan.InsertDev(d);
       },
       [](const QORDeviceScanType& d) {
         EXPECT_TRUE(d.Onvif);
         EXPECT_EQ(d.OnvifDev.Name, "Porta-1");
         EXPECT_EQ(d.Banner, "Camera Onvif");
       }},
      {"udp reply without identity",
       [&](QORDevScan&, TUdpDiscovery& udp) {
         udp.HandleDatagram(C_Encrypt_String(R"({"online":true,"banner":"gate"})"), kB, 59039);
       },
       [](const QORDeviceScanType& d) {
         EXPECT_TRUE(d.FromBroadcast);
         EXPECT_TRUE(d.Online);
         EXPECT_EQ(d.Banner, "gate");
       }},
      {"udp reply not an object",
       [&](QORDevScan&, TUdpDiscovery& udp) {
         udp.HandleDatagram(C_Encrypt_String("[]"), kB, 59039);
       },
       [](const QORDeviceScanType& d) { EXPECT_TRUE(d.FromBroadcast); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finder);
    QORDevScan scan(me, myid);
    TUdpDiscovery udp({&scan, nullptr, nullptr, 0});
    udp.HandleDatagram(identity, kB, 59039);
    c.sight(scan, udp);
    const auto list = scan.CopyDevices();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u) << "host A is not listed for B's address";
    const QORDeviceScanType& d = (*list)[0];
    EXPECT_EQ(d.Ip, kB);
    EXPECT_EQ(d.Devid, 7801);
    EXPECT_EQ(d.ClienteId, 4368);
    EXPECT_EQ(d.IdShowStr, "100 007 801");
    EXPECT_EQ(d.App, "vcam");
    EXPECT_EQ(d.BuildDate, "2026-12-01");
    EXPECT_EQ(d.Versao_String, "3.1");
    EXPECT_EQ(d.Hw_model, "R40817");
    EXPECT_EQ(d.Hw_model_description, "Camera");
    EXPECT_EQ(d.Hw_modeln, 40817);
    c.check(d);
    EXPECT_EQ(scan.getDevIp_FromDevId(7801), kB) << "the detected candidate still finds it";

    // What a later reply does report replaces it; what it leaves out (the display id) stays,
    // and so does the finder's banner.
    udp.HandleDatagram(C_Encrypt_String(R"({"devid":7802,"app":"vcam2"})"), kB, 59039);
    const auto again = (*scan.CopyDevices())[0];
    EXPECT_EQ(again.Devid, 7802);
    EXPECT_EQ(again.App, "vcam2");
    EXPECT_EQ(again.IdShowStr, "100 007 801");
    EXPECT_EQ(again.Banner, d.Banner);
    EXPECT_EQ(scan.getDevIp_FromDevId(7801), "");
  }
}

// Polls `done` every 10 ms for at most 20 s; whether it came true.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A scan is asked for through one call: each kind is pending until its taker clears it (the
// discovery wait forgets a pending discovery request; the scheduler clears the ARP request once
// its scan is done, and nothing clears the ONVIF one), and a wait for discovery ends as soon as
// one is asked for.
TEST(ScanRequests, OneCallAsksAndEachTakerClearsItsOwn) {
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  const auto pending = [&] {
    return std::vector<bool>{scan.ScanRequested(kScanDevices), scan.ScanRequested(kScanArp),
                             scan.ScanRequested(kScanOnvif)};
  };
  EXPECT_EQ(pending(), (std::vector<bool>{false, false, false}));
  scan.RequestScan(kScanDevices);
  EXPECT_EQ(pending(), (std::vector<bool>{true, false, false}));
  scan.RequestScan(kScanArp | kScanOnvif);
  EXPECT_EQ(pending(), (std::vector<bool>{true, true, true}));

  // The wait forgets the request made before it, so it waits its whole length.
  EXPECT_FALSE(scan.WaitDevicesRequest(3, std::chrono::milliseconds(1)));
  EXPECT_EQ(pending(), (std::vector<bool>{false, true, true}));

  // A request during the wait ends it well before its 20 s.
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scan.RequestScan(kScanDevices);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(scan.WaitDevicesRequest(2000, std::chrono::milliseconds(10)));
  asker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(pending(), (std::vector<bool>{true, true, true}));
}

// The scheduler runs one ARP scan for the requests made before it looked, then its ONVIF pass,
// each timed in /metrics, clears the ARP request and reports nothing running afterwards; idle,
// it runs nothing more, and Stop ends it.
TEST(ScanRequests, TheSchedulerRunsOneArpScanAndItsOnvifPassPerRequest) {
  testsupport::LoggedDir dir;
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  TScanSettings s;
  s.arp_passes = 1;
  s.arp_pause_ms = 10;
  s.icmp_wait_ms = 10;
  s.onvif_wait_ms = 10;
  s.onvif_interface = "vantad-none0";  // no such interface: the pass ends at once
  scan.SetScanSettings(s);
  const auto count = [](const char* name) {
    const unsigned long long n = Metric(std::string(name) + "_count");
    return n == ~0ull ? 0ull : n;
  };
  const auto arp0 = count("vantad_arp_scan_duration_seconds");
  const auto onvif0 = count("vantad_onvif_pass_duration_seconds");

  scan.RequestScan(kScanArp);
  scan.RequestScan(kScanAll);
  scan.StartScanScheduler();
  ASSERT_TRUE(Eventually([&] {
    return count("vantad_onvif_pass_duration_seconds") == onvif0 + 1 && !scan.ScanOnvif_Running;
  }));
  EXPECT_FALSE(scan.ScanRequested(kScanArp));
  EXPECT_TRUE(scan.ScanRequested(kScanOnvif)) << "nothing takes the ONVIF request";
  // The scheduler looks for a request again before it idles, and Stop waits for it to end.
  EXPECT_TRUE(Eventually([&] { return !scan.Scan_arp_running; }));
  scan.Stop();
  EXPECT_EQ(count("vantad_arp_scan_duration_seconds"), arp0 + 1);
  EXPECT_EQ(count("vantad_onvif_pass_duration_seconds"), onvif0 + 1);
  // The log's writer may still hold the last lines.
  EXPECT_TRUE(Eventually([&] { return dir.Count("ARP SCAN end") >= 1; }));
  EXPECT_EQ(dir.Count("ARP SCAN start"), 1u);
  EXPECT_EQ(dir.Count("ARP SCAN end"), 1u);
}

}  // namespace
