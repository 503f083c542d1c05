// The derivation of device change events from sightings and scan ends.
#include "vantad/scan/device_events.h"

#include <algorithm>

#include "qorlibs/strings.h"
#include "vantad/base/metrics.h"

namespace devevents {

namespace {

// Only the finders that sweep the network say a device went away: a missed ICMP sweep or ARP
// scan means no answer, while a quiet discovery peer may just not have been asked yet.
constexpr std::array<TSource, 2> kPresenceKinds = {TSource::kArp, TSource::kIcmp};
// Scans in a row that must miss an address before it counts as gone.
constexpr int kMissesForGone = 2;
// Addresses tracked at most: two networks of the largest size the ARP scan takes. The reader
// also hears replies to other hosts' requests, so forged replies could otherwise grow the
// table without end; addresses beyond it raise nothing.
constexpr size_t kMaxTracks = 2 * 65536;

// At most kMaxNameBytes of a name, cut before a UTF-8 continuation byte so that what is kept
// stays whole characters.
std::string KeptName(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  size_t n = kMaxNameBytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

size_t Index(TSource s) {
  return static_cast<size_t>(s);
}

}  // namespace

const char* SourceName(TSource s) {
  switch (s) {
    case TSource::kArp:
      return "arp";
    case TSource::kIcmp:
      return "icmp";
    case TSource::kUdp:
      return "udp";
    case TSource::kOnvif:
      return "onvif";
  }
  return "";
}

std::optional<TSource> SourceOf(const QORDeviceScanType& d) {
  if (d.FromBroadcast) return TSource::kUdp;
  if (d.Icmp) return TSource::kIcmp;
  if (d.Onvif) return TSource::kOnvif;
  return std::nullopt;
}

TDeviceEvents::TDeviceEvents(const qor::TPublished<TQORLicense>& me, Emit emit, Vendor vendor)
    : me_(me), emit_(std::move(emit)), vendor_(std::move(vendor)) {
  vmetrics::Count(kDroppedTotal, kDroppedHelp, "reason=\"rate_limited\"", 0);  // from the start
}

uint64_t TDeviceEvents::RateLimited() const {
  std::lock_guard<std::mutex> g(mu_);
  return rate_limited_;
}

void TDeviceEvents::Unlisted(const std::string& ip) {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = tracks_.find(ip);
  if (it == tracks_.end()) return;
  TTrack& t = it->second;
  const size_t arp = Index(TSource::kArp);
  if (t.last_seen[arp].IsZero()) {
    // Only the list's finders knew it: nothing is kept, so a flood of forged addresses through
    // a full list leaves no trace here either. If it comes back it is news again.
    tracks_.erase(it);
    return;
  }
  // The ARP scan tracks what it hears whether listed or not: that stays, the rest goes.
  const qor::TTime arp_seen = t.last_seen[arp];
  const int arp_misses = t.misses[arp];
  t.last_seen.fill(qor::TTime{});
  t.misses.fill(0);
  t.last_seen[arp] = arp_seen;
  t.misses[arp] = arp_misses;
  std::string().swap(t.banner);
  std::string().swap(t.onvif_name);
}

bool TDeviceEvents::BaselineDone() const {
  std::lock_guard<std::mutex> g(mu_);
  return baseline_done_;
}

std::optional<TDeviceEvents::TTrack> TDeviceEvents::Track(const std::string& ip) const {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = tracks_.find(ip);
  if (it == tracks_.end()) return std::nullopt;
  return it->second;
}

void TDeviceEvents::Raise(const char* event, const std::string& ip, const TTrack& t, TSource source,
                          const std::string& mac, const std::optional<std::string>& old_mac) {
  TDeviceEvent e;
  e.Event = event;
  e.Time = clock_();
  e.Ip = ip;
  e.Mac = mac;
  e.Old_mac = old_mac;
  if (vendor_ && !mac.empty()) e.Vendor = vendor_(mac);
  e.Name = t.camera && !t.onvif_name.empty() ? t.onvif_name : t.banner;
  e.Source = SourceName(source);
  const auto me = me_.Get();
  e.Server_id = me->DevId;
  e.Server_clienteid = me->ClienteId;
  if (emit_) emit_(e);
}

void TDeviceEvents::Seen(const TSighting& s) {
  const std::string ip(u_strings::Trim(s.ip));
  if (ip.empty()) return;
  const std::string mac = NormalMac(s.mac);
  const size_t k = Index(s.source);

  const qor::TTime now = clock_();
  std::lock_guard<std::mutex> g(mu_);
  if (tracks_.size() >= kMaxTracks && tracks_.find(ip) == tracks_.end()) return;
  const auto [it, is_new] = tracks_.try_emplace(ip);
  TTrack& t = it->second;
  t.last_seen[k] = now;
  t.misses[k] = 0;
  t.scan_seen[k] = scans_[k].number;
  if (!s.banner.empty()) t.banner = KeptName(s.banner);
  if (!s.onvif_name.empty()) t.onvif_name = KeptName(s.onvif_name);
  const bool onvif = s.source == TSource::kOnvif;

  if (is_new) {
    t.kept_mac = mac;
    if (!mac.empty()) t.macs.push_back(mac);
    t.camera = onvif;
    if (baseline_done_) {
      Raise("device_new", ip, t, s.source, mac);
      if (onvif) Raise("camera_new", ip, t, s.source, mac);
    }
    return;
  }

  // A sighting without a MAC says nothing about it; the first MAC an address shows is the one
  // it is known by, as in the device list, and each other MAC is news once.
  if (!mac.empty() && std::find(t.macs.begin(), t.macs.end(), mac) == t.macs.end()) {
    // The kept MAC stays first; beyond the bound the oldest of the others makes room.
    if (t.macs.size() >= kMaxMacs) t.macs.erase(t.macs.begin() + 1);
    t.macs.push_back(mac);
    if (t.kept_mac.empty())
      t.kept_mac = mac;
    else if (MacChangeAllowed(t, now))
      Raise("device_mac_changed", ip, t, s.source, mac, t.kept_mac);
  }
  const std::string& shown = mac.empty() ? t.kept_mac : mac;
  if (t.gone) {
    t.gone = false;
    for (TSource p : kPresenceKinds) t.misses[Index(p)] = 0;
    Raise("device_back", ip, t, s.source, shown);
  }
  if (onvif) {
    if (!t.camera) {
      t.camera = true;
      if (baseline_done_) Raise("camera_new", ip, t, s.source, shown);
    } else if (t.camera_gone) {
      t.camera_gone = false;
      Raise("camera_back", ip, t, s.source, shown);
    }
  }
}

bool TDeviceEvents::MacChangeAllowed(TTrack& t, const qor::TTime& now) {
  const int64_t at = now.UnixNano();
  const int64_t window = std::chrono::nanoseconds(kMacChangeWindow).count();
  auto& times = t.mac_changes;
  times.erase(times.begin(),
              std::find_if(times.begin(), times.end(), [&](int64_t x) { return at - x < window; }));
  if (times.size() >= kMacChangesPerHour) {
    ++rate_limited_;
    vmetrics::Count(kDroppedTotal, kDroppedHelp, "reason=\"rate_limited\"");
    return false;
  }
  times.push_back(at);
  return true;
}

void TDeviceEvents::BeginScan(TSource kind) {
  std::lock_guard<std::mutex> g(mu_);
  TScanState& s = scans_[Index(kind)];
  if (s.depth++ > 0) return;
  ++s.number;
  s.covered.clear();
}

void TDeviceEvents::Covered(TSource kind, TRange r) {
  std::lock_guard<std::mutex> g(mu_);
  TScanState& s = scans_[Index(kind)];
  if (s.depth > 0) s.covered.push_back(r);
}

bool TDeviceEvents::Covers(const TScanState& s, const std::string& ip) const {
  const auto v = u_strings::ParseIPv4(ip);
  if (!v) return false;
  return std::any_of(s.covered.begin(), s.covered.end(),
                     [&](const TRange& r) { return *v >= r.first && *v <= r.last; });
}

void TDeviceEvents::EndScan(TSource kind) {
  std::lock_guard<std::mutex> g(mu_);
  const size_t k = Index(kind);
  TScanState& s = scans_[k];
  if (s.depth == 0 || --s.depth > 0) return;
  ++s.ended;

  for (auto& [ip, t] : tracks_) {
    if (t.last_seen[k].IsZero() || t.scan_seen[k] == s.number || !Covers(s, ip)) continue;
    ++t.misses[k];
    if (kind == TSource::kOnvif) {
      if (t.camera && !t.camera_gone && t.misses[k] >= kMissesForGone) {
        t.camera_gone = true;
        Raise("camera_gone", ip, t, kind, t.kept_mac);
      }
      continue;
    }
    if (t.gone) continue;
    // Gone only when every finder that ever heard from it has missed it twice in a row.
    bool all_missed = true;
    for (TSource p : kPresenceKinds) {
      const size_t j = Index(p);
      if (!t.last_seen[j].IsZero() && t.misses[j] < kMissesForGone) all_missed = false;
    }
    if (all_missed) {
      t.gone = true;
      Raise("device_gone", ip, t, kind, t.kept_mac);
    }
  }
  s.covered.clear();

  if (kind == TSource::kOnvif && scans_[Index(TSource::kArp)].ended > 0) baseline_done_ = true;
}

std::string NormalMac(std::string_view mac) {
  return u_strings::ToUpper(u_strings::Trim(mac));
}

}  // namespace devevents
