// The device scanner: the list of devices found on the local networks, its lock, and the
// request and running flags through which the routes, the scheduler and the finders talk.
// Flags are single booleans, each read and written atomically without a lock.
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

class TUdpDiscovery;
namespace devevents {
class TDeviceEvents;
}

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
  // instance pulls the list from.
  std::atomic<int> WebServerPort{9101};

  std::mutex lock;  // guards QORDevices
  std::atomic<bool> ScanOnvifNow{false};
  std::atomic<bool> ScanOnvif_Running{false};
  std::atomic<bool> ListenOk{false};
  std::atomic<bool> ScanDevicesNow{false};
  std::atomic<bool> Scan_udp_running{false};
  std::atomic<bool> Scan_arp_Now{false};
  std::atomic<bool> Scan_arp_running{false};
  std::atomic<bool> Scan_icmp_running{false};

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
  bool Pause(std::chrono::milliseconds d);
};
