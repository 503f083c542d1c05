// Device change events: what the finders' sightings mean for the suite's other programs. A new
// address on the network, an address answering with another MAC (a swapped camera, or a second
// host answering ARP for it), a device or a camera that stopped answering and came back.
//
// The tracker keeps, beside the device list and keyed like it by address, when each finder last
// saw the address, the MACs seen for it and how many scans in a row missed it. The ARP scan's
// replies are tracked here only: a host seen only by ARP raises events but is never listed.
// Everything is derived under one lock from calls that never wait on anything else; events go
// out through the callback given at construction, which must not wait either.
//
// What one address can cost is bounded, since anyone on the LAN can forge ARP replies and
// discovery datagrams: at most kMaxMacs MACs are kept for it, and at most kMacChangesPerHour
// device_mac_changed events are raised for it in any hour; the others are counted as dropped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/published.h"
#include "qorlibs/vanta_device.h"
#include "qorlibs/vanta_identity.h"
#include "qorlibs/vtime.h"

namespace devevents {

enum class TSource { kArp = 0, kIcmp = 1, kUdp = 2, kOnvif = 3 };
inline constexpr size_t kSources = 4;
// "arp", "icmp", "udp", "onvif".
const char* SourceName(TSource s);

// The names of the events, for counters that should show every kind from the start.
inline constexpr std::array<const char*, 7> kEventNames = {
    "device_new", "device_mac_changed", "device_gone", "device_back",
    "camera_new", "camera_gone",        "camera_back"};

// Events raised but not delivered, by reason: "queue_full" (the delivery queue, TEventBus) or
// "rate_limited" (the bound on one address's MAC changes, here).
inline constexpr char kDroppedTotal[] = "vantad_device_events_dropped_total";
inline constexpr char kDroppedHelp[] =
    "Device change events dropped: the delivery queue was full, or one address changed MAC too "
    "often.";

// MACs kept per address: the first, and the latest others.
inline constexpr size_t kMaxMacs = 16;
// The bytes of a device's banner or camera name kept for its events' "name": a host name is at
// most 253, while a forged reply's banner could make the tracker hold a second copy of every
// listed device's whole reply.
inline constexpr size_t kMaxNameBytes = 255;
// device_mac_changed events raised per address within any hour.
inline constexpr size_t kMacChangesPerHour = 10;
inline constexpr auto kMacChangeWindow = std::chrono::hours(1);

// One event as the suite's programs receive it.
struct TDeviceEvent {
  std::string Event;
  qor::TTime Time;
  std::string Ip;
  std::string Mac;
  std::optional<std::string> Old_mac;  // device_mac_changed only
  std::string Vendor;
  std::string Name;  // the camera's ONVIF name for cameras, else the device's banner
  std::string Source;
  int64_t Server_id = 0;
  int64_t Server_clienteid = 0;

  static constexpr auto json_fields() {
    using T = TDeviceEvent;
    return std::make_tuple(
        qjson::F("event", &T::Event), qjson::F("time", &T::Time), qjson::F("ip", &T::Ip),
        qjson::F("mac", &T::Mac), qjson::F("old_mac", &T::Old_mac, qjson::OmitEmpty),
        qjson::F("vendor", &T::Vendor), qjson::F("name", &T::Name), qjson::F("source", &T::Source),
        qjson::F("_server_id", &T::Server_id), qjson::F("_server_clienteid", &T::Server_clienteid));
  }
};

// One sighting of an address by a finder.
struct TSighting {
  TSource source = TSource::kUdp;
  std::string ip;
  std::string mac;         // as the finder gave it; empty when it had none
  std::string banner;      // the listed device's banner (empty keeps the previous one)
  std::string onvif_name;  // the camera's ONVIF name (empty keeps the previous one)
};

// The finder behind a sighting handed to the device list's merge, told by the marks each finder
// puts on its records: the discovery listener sets "frombroadcast", the sweep "icmp", the ONVIF
// pass "onvif". A suite device's reply may carry any mark in its own JSON, so the listener's
// mark is looked at first. None for a record no finder made.
std::optional<TSource> SourceOf(const QORDeviceScanType& newcomer);

// A MAC address as the device list keeps it: trimmed, hexadecimal digits in upper case.
std::string NormalMac(std::string_view mac);

// An inclusive range of IPv4 addresses (host order) that a scan looked at.
struct TRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

class TDeviceEvents {
 public:
  using Emit = std::function<void(const TDeviceEvent&)>;
  using Vendor = std::function<std::string(std::string_view mac)>;
  using Clock = std::function<qor::TTime()>;

  // `me` gives the `_server_` keys and must outlive the tracker; `vendor` names the maker of a
  // MAC (none: empty names).
  TDeviceEvents(const qor::TPublished<TQORLicense>& me, Emit emit, Vendor vendor = {});

  // The clock of the events' times, of the finders' last sightings and of the hour of MAC
  // changes (tests move it by hand). Set before the first call.
  void SetClock(Clock c) { clock_ = std::move(c); }

  // A finder saw an address.
  void Seen(const TSighting& s);

  // The device list gave the address up to make room for another. No finder of the list
  // expects it any more, so it is never reported gone for having been given up. What is known
  // of it goes with it (a full list under a flood of forged addresses would otherwise keep
  // them all here): seen again, it is news again. Only what the ARP scan, which tracks hosts
  // whether they are listed or not, has heard of it stays.
  void Unlisted(const std::string& ip);

  // device_mac_changed events not raised since start because of the hourly bound.
  uint64_t RateLimited() const;

  // A scan of a kind (ARP, ICMP or ONVIF) begins and ends; in between, Covered tells which
  // addresses it actually looked at (a scan that failed looks at nothing, so it misses no
  // one). Nested pairs of one kind make one scan: the sweeps the ARP scan runs interface after
  // interface are one ICMP scan. At the end, every address the kind had seen before, that the
  // scan looked at and that it did not see counts one miss.
  void BeginScan(TSource kind);
  void Covered(TSource kind, TRange r);
  void EndScan(TSource kind);

  // True once the first ARP scan and the ONVIF pass after it are over: what was seen until then
  // is the network as the agent found it, not news.
  bool BaselineDone() const;

  // What is kept for an address (tests and the operator's view).
  struct TTrack {
    std::string kept_mac;  // the first MAC seen, upper case; empty while none
    // The MACs seen, upper case, in order of first sighting: the kept one first, then at most
    // kMaxMacs - 1 others, the latest.
    std::vector<std::string> macs;
    // When the device_mac_changed events of the last hour were raised (at most
    // kMacChangesPerHour, oldest first; UnixNano).
    std::vector<int64_t> mac_changes;
    std::array<qor::TTime, kSources> last_seen{};  // by finder; zero: never
    std::array<int, kSources> misses{};            // scans of that kind in a row without it
    std::array<uint64_t, kSources> scan_seen{};    // number of the kind's scan it was last in
    bool gone = false;
    bool camera = false;
    bool camera_gone = false;
    std::string banner, onvif_name;
  };
  std::optional<TTrack> Track(const std::string& ip) const;

 private:
  struct TScanState {
    int depth = 0;
    uint64_t number = 0;  // of the scan running or last ended
    uint64_t ended = 0;
    std::vector<TRange> covered;
  };
  void Raise(const char* event, const std::string& ip, const TTrack& t, TSource source,
             const std::string& mac, const std::optional<std::string>& old_mac = std::nullopt);
  bool Covers(const TScanState& s, const std::string& ip) const;
  // Whether one more device_mac_changed fits the address's hour; counts it either way.
  bool MacChangeAllowed(TTrack& t, const qor::TTime& now);

  const qor::TPublished<TQORLicense>& me_;
  Emit emit_;
  Vendor vendor_;
  Clock clock_ = [] { return qor::TTime::Now(); };
  mutable std::mutex mu_;
  uint64_t rate_limited_ = 0;
  std::map<std::string, TTrack> tracks_;
  std::array<TScanState, kSources> scans_{};
  bool baseline_done_ = false;
};

// Holds a scan of `kind` open for its lifetime; nothing when there is no tracker.
class TScanScope {
 public:
  TScanScope(TDeviceEvents* events, TSource kind) : events_(events), kind_(kind) {
    if (events_) events_->BeginScan(kind_);
  }
  ~TScanScope() {
    if (events_) events_->EndScan(kind_);
  }
  TScanScope(const TScanScope&) = delete;
  TScanScope& operator=(const TScanScope&) = delete;

 private:
  TDeviceEvents* events_;
  TSource kind_;
};

}  // namespace devevents
