// The device scanner: the list of devices found on the local networks, its lock, the scans'
// requests and their scheduler. A scan is asked for through RequestScan alone; the running
// flags are the scanner's own, which anyone may read. Flags are single booleans, each read and
// written atomically without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qorlibs/published.h"
#include "qorlibs/vanta_device.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/scan_settings.h"
#include "vantad/scan/mac_vendor.h"

// The scans' duration histograms: declared empty when the list is made, observed by each scan.
namespace scanmetrics {
inline constexpr const char* kArp = "vantad_arp_scan_duration_seconds";
inline constexpr const char* kArpHelp = "Duration of ARP scans.";
inline constexpr const char* kIcmp = "vantad_icmp_sweep_duration_seconds";
inline constexpr const char* kIcmpHelp = "Duration of ICMP sweeps.";
inline constexpr const char* kOnvif = "vantad_onvif_pass_duration_seconds";
inline constexpr const char* kOnvifHelp = "Duration of ONVIF passes.";
}  // namespace scanmetrics

class TUdpDiscovery;
namespace devevents {
class TDeviceEvents;
}

// A flag of the scanner that reports what it is doing: read by anyone, changed only by the
// scanner and its discovery loop.
class TScanFlag {
 public:
  operator bool() const noexcept { return v_.load(); }
  bool load() const noexcept { return v_.load(); }

 private:
  friend class QORDevScan;
  friend class TUdpDiscovery;
  TScanFlag& operator=(bool on) noexcept {
    v_.store(on);
    return *this;
  }
  std::atomic<bool> v_{false};
};

// What a scan request asks for, any of them at once: UDP discovery requests now (this also
// ends the client role's wait for its next pull), an ARP scan (each is followed by an ONVIF
// pass), an ONVIF pass.
enum TScanRequest : unsigned {
  kScanDevices = 1u << 0,
  kScanArp = 1u << 1,
  kScanOnvif = 1u << 2,
};
// The three together: what the refresh route, the status page and the start-up ask for.
constexpr unsigned kScanAll = kScanDevices | kScanArp | kScanOnvif;

class QORDevScan {
 public:
  // `me` is the installation identity and `myid` the description sent to discovery peers,
  // both owned by the agent and alive for the process; each use reads a snapshot of them.
  QORDevScan(const qor::TPublished<TQORLicense>& me,
             const qor::TPublished<TQORDeviceScanMyId>& myid);
  ~QORDevScan();
  QORDevScan(const QORDevScan&) = delete;
  QORDevScan& operator=(const QORDevScan&) = delete;

  // Starts the UDP discovery loop (listener and request sender; udp_discovery.cpp) and returns;
  // `port` is the protocol's port, another one only in tests. Stop ends it (tests; the agent
  // never stops).
  void Init(uint16_t port = 59039);
  void Stop();
  // The HTTP port of this installation's configuration: the second place a client-role
  // instance pulls the list from (9101 until set). Set once at start.
  void SetServingPort(int port) { WebServerPort = port; }

  // Asks for the scans named in `what` (TScanRequest values or'ed together) and returns at
  // once: the discovery sender and the scheduler take them up on their next turn. A request
  // already pending is not queued twice, and one that arrives during a scan it asks for is
  // absorbed by it.
  void RequestScan(unsigned what);
  // Whether a request for `what` is pending (not yet taken up).
  bool ScanRequested(TScanRequest what) const;
  // The client role's wait between two pulls of the serving instance's list: forgets a
  // pending request for discovery, then waits in steps of `step`, at most `steps` of them,
  // ending early as soon as one is asked for before a step. True when one was.
  bool WaitDevicesRequest(int steps, std::chrono::milliseconds step);
  // Starts the ARP/ONVIF scheduler task: an ARP scan whenever one is asked for, each followed
  // by one ONVIF pass; idle, it looks every 500 ms. Ended by Stop (after the scan it runs).
  void StartScanScheduler();

  std::mutex lock;  // guards QORDevices
  TScanFlag ScanOnvif_Running;
  TScanFlag ListenOk;
  TScanFlag Scan_udp_running;  // reported in the device routes; nothing sets it
  TScanFlag Scan_arp_running;
  TScanFlag Scan_icmp_running;
  // Tests only: marks an ARP scan as running (or not) without running one.
  void SetArpRunningForTest(bool on) { Scan_arp_running = on; }

  // A copy of the list, taken under the lock; none while no device was ever listed. With
  // `generation`, also the count of changes of the list that the copy reflects.
  std::optional<std::vector<QORDeviceScanType>> CopyDevices(uint64_t* generation = nullptr);
  // Count of changes of the list (every sighting counts: it moves a lastseen).
  uint64_t ListGeneration();
  // Devices listed now.
  size_t DeviceCount();
  // Up to `limit` devices from the `offset`-th on, in list order, with the number listed in
  // `total`; none while no device was ever listed. The operator's pages copy only these.
  std::optional<std::vector<QORDeviceScanType>> CopyDevicesPage(size_t offset, size_t limit,
                                                                size_t* total);
  // Entries given up since start for a new address while the list was full.
  uint64_t Evicted();
  // When the scheduler's last ARP scan and ONVIF pass ended (ms since 1970, 0: none yet) and
  // how many ARP scans ended: "no device seen" is told apart from "no scan finished yet".
  struct TScanEnds {
    int64_t arp_ms = 0, onvif_ms = 0;
    uint64_t arp_scans = 0;
  };
  TScanEnds ScanEnds() const { return {arp_end_ms_, onvif_end_ms_, arp_scans_}; }

  // Replaces the list with that of the instance of this installation serving on this machine
  // (port 9101, then the configured port); 0 on success, 1 when none answered with a list.
  int GetDataFromHttpServer();

  // Set once at start, before Init and the first sighting.
  void SetScanSettings(TScanSettings s) { settings_ = std::move(s); }
  // The clock of the once-a-minute line about a full list (tests move it by hand).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void SetClock(Clock c) { clock_ = std::move(c); }
  // The change events' tracker, told of every merge, every ARP reply and every scan's end (the
  // server role only; none: no events). Set once, before Init and the first scan.
  void SetEvents(devevents::TDeviceEvents* events) { events_ = events; }

  // The MAC vendor table: the loader task (first attempt about 31 s after the call, then
  // again about every 31 s until one succeeds), one attempt (downloading the file first when
  // it is missing: 0 when the file was read, 1 otherwise), and the lookup.
  void MacVendors_init();
  int load_mac_vendors();
  std::string MacVendorInfo(std::string_view mac) const { return vendors_.MacVendorInfo(mac); }
  // Once the table is loaded: every listed device with a MAC and no vendor gets its vendor and
  // its MAC in upper case, in one pass under the lock.
  void FillVendors();

  // The scanners, each in a file of its own. All return when done and change the list only
  // through InsertDev.
  //
  // ARP: the ICMP sweep of each usable interface, then five passes of ARP requests over its
  // network, ten seconds apart, replies logged (arp_scan.cpp). The self-test does the first
  // usable interface only, in the calling thread.
  void arpscan_run();
  void arpscan_run_teste();
  static bool ignoreThisInterface(const std::string& name);
  // ICMP: one echo request to every address of the machine's small networks, the hosts that
  // answer listed with their round-trip time, MAC and name (icmp_sweep.cpp).
  void icmp_run_scan(const std::string& ifname);
  // ONVIF: one WS-Discovery Probe per usable interface, the cameras that answer listed
  // (onvif.cpp).
  void onvif_disc_run();
  void onvif_runDiscovery(const std::string& ifname);
  const TScanSettings& ScanSettings() const { return settings_; }

  // Merges one sighting into the list, as one step under the lock: the address is the key;
  // a known address keeps its first sighting time, its first MAC (upper-cased, with its
  // vendor), its ONVIF and video marks, and whatever of the discovery reply's identity (device
  // and client id, display id, program, versions, model, banner) the newcomer leaves empty or
  // zero: a finder that does not know a device id does not erase it. Everything else comes
  // from the newcomer. A new address is appended; when the list already holds `max_devices`,
  // the entry seen longest ago makes room for it (counted, logged at most once a minute, and
  // no change event: the device was not seen to leave). `dev` is changed in place (trimmed,
  // time stamps set, kept members filled in).
  void InsertDev(QORDeviceScanType& dev);

  // The address of a device by its device id: "127.0.0.1" for this installation's own id,
  // else the address of the first listed device with that id, else empty text.
  std::string getDevIp_FromDevId(int64_t devid);

 private:
  const qor::TPublished<TQORLicense>& me_;
  const qor::TPublished<TQORDeviceScanMyId>& myid_;
  // The list in order of first sighting, with, under the same lock, an index by address and
  // the entries from the one seen longest ago to the one seen last: a merge finds its entry
  // and the entry to give up without a walk of the list. List nodes never move, so both hold
  // iterators into it.
  using TEntry = std::list<QORDeviceScanType>::iterator;
  struct TSlot {
    TEntry entry;
    std::list<TEntry>::iterator recent;
  };
  std::list<QORDeviceScanType> QORDevices;
  std::list<TEntry> recency_;
  std::unordered_map<std::string, TSlot> index_;
  uint64_t generation_ = 0;  // under `lock`, moved by every change of QORDevices
  uint64_t evicted_ = 0;     // under `lock`
  // The evictions not yet told in a log line, and when the last line was written.
  uint64_t evicted_untold_ = 0;
  std::optional<std::chrono::steady_clock::time_point> evicted_logged_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  // Rebuilds the index and the recency order from QORDevices (after a pull), giving up the
  // entries seen longest ago beyond the bound.
  void ReindexLocked();

  // Started by Init and stopped by StopDiscovery, both beside the protocol (udp_discovery.cpp);
  // shared only so that its deleter is bound where the type is whole.
  std::shared_ptr<TUdpDiscovery> udp_;
  void StopDiscovery();
  TScanSettings settings_;
  TMacVendors vendors_;
  devevents::TDeviceEvents* events_ = nullptr;
  // Background tasks other than discovery end when `stopping_` is set.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread vendor_loader_;
  std::thread scheduler_;
  bool Pause(std::chrono::milliseconds d);
  // One turn of the scheduler: the requested ARP scan and its ONVIF pass, timed; false when
  // none was requested.
  bool RunRequestedScans();

  // The pending requests (RequestScan): discovery requests now, an ARP scan, an ONVIF pass.
  // The discovery loop clears the first once it has sent its requests (and the client role's
  // wait as it begins), the scheduler the second once its scan is done; nothing clears the
  // third (every ARP scan is followed by an ONVIF pass anyway), which only the status page
  // shows.
  std::atomic<int64_t> arp_end_ms_{0}, onvif_end_ms_{0};
  std::atomic<uint64_t> arp_scans_{0};
  std::atomic<bool> ScanDevicesNow{false};
  std::atomic<bool> Scan_arp_Now{false};
  std::atomic<bool> ScanOnvifNow{false};
  std::atomic<int> WebServerPort{9101};
  friend class TUdpDiscovery;
};
