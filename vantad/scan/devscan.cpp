// Device list access shared by the routes and the finders, and the scans' requests with the
// ARP/ONVIF scheduler that takes them up.
#include "vantad/scan/devscan.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "qorlibs/files.h"
#include "qorlibs/net.h"
#include "qorlibs/paths.h"
#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/base/tasks.h"
#include "vantad/net/http_get.h"
#include "vantad/scan/device_events.h"

namespace {

constexpr char kEvictedTotal[] = "vantad_devices_evicted_total";
constexpr char kEvictedHelp[] =
    "Device list entries given up, the one seen longest ago, for a new address while the list "
    "was full.";
constexpr auto kEvictionLogPeriod = std::chrono::minutes(1);
// How often the idle scheduler looks for a requested ARP scan.
constexpr auto kSchedulerIdle = std::chrono::milliseconds(500);

int64_t UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Tells the change events of a merged sighting once the merge is done and the list's lock is
// released: declared before the lock, it is destroyed after it. The finder and the MAC are
// taken from the newcomer as the caller gave it (the merge puts the kept MAC in its place);
// the names from the merged entry. An entry given up for the newcomer is told to the tracker
// as no longer listed, and the line about the full list is written, out of the lock too.
class TMergeReport {
 public:
  TMergeReport(devevents::TDeviceEvents* events, const QORDeviceScanType& dev)
      : events_(events), dev_(dev) {
    if (!events_) return;
    source_ = devevents::SourceOf(dev);
    mac_ = dev.Mac;
  }
  ~TMergeReport() {
    if (!evicted_ip_.empty()) {
      vmetrics::Count(kEvictedTotal, kEvictedHelp);
      if (events_) events_->Unlisted(evicted_ip_);
    }
    if (!line_.empty()) vlog::Line(line_);
    if (!events_ || !source_) return;
    devevents::TSighting s;
    s.source = *source_;
    s.ip = dev_.Ip;
    s.mac = mac_;
    s.banner = dev_.Banner;
    s.onvif_name = dev_.OnvifDev.Name;
    events_->Seen(s);
  }
  TMergeReport(const TMergeReport&) = delete;
  TMergeReport& operator=(const TMergeReport&) = delete;

  void Evicted(std::string ip, std::string line) {
    evicted_ip_ = std::move(ip);
    line_ = std::move(line);
  }

 private:
  devevents::TDeviceEvents* events_;
  const QORDeviceScanType& dev_;
  std::optional<devevents::TSource> source_;
  std::string mac_;
  std::string evicted_ip_, line_;
};

// The members that only a suite device's discovery reply carries: the ICMP sweep and the ONVIF
// pass leave them empty or zero, and so may a reply that does not carry them all. What the
// newcomer leaves so keeps the stored value; what it reports replaces it.
void KeepWhatTheFinderDoesNotKnow(const QORDeviceScanType& stored, QORDeviceScanType& dev) {
  for (auto m :
       {&QORDeviceScanType::ClienteId, &QORDeviceScanType::Devid, &QORDeviceScanType::Hw_modeln})
    if (dev.*m == 0) dev.*m = stored.*m;
  for (auto m :
       {&QORDeviceScanType::IdShowStr, &QORDeviceScanType::App, &QORDeviceScanType::BuildDate,
        &QORDeviceScanType::Versao_String, &QORDeviceScanType::Hw_model,
        &QORDeviceScanType::Hw_model_description, &QORDeviceScanType::Banner})
    if ((dev.*m).empty()) dev.*m = stored.*m;
}

}  // namespace

QORDevScan::QORDevScan(const qor::TPublished<TQORLicense>& me,
                       const qor::TPublished<TQORDeviceScanMyId>& myid)
    : me_(me), myid_(myid) {
  vmetrics::Count(kEvictedTotal, kEvictedHelp, {}, 0);  // shown from the start
  vmetrics::DeclareHistogram(scanmetrics::kArp, scanmetrics::kArpHelp);
  vmetrics::DeclareHistogram(scanmetrics::kIcmp, scanmetrics::kIcmpHelp);
  vmetrics::DeclareHistogram(scanmetrics::kOnvif, scanmetrics::kOnvifHelp);
}

QORDevScan::~QORDevScan() {
  Stop();
}

void QORDevScan::Stop() {
  StopDiscovery();
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (vendor_loader_.joinable()) vendor_loader_.join();
  if (scheduler_.joinable()) scheduler_.join();
}

void QORDevScan::RequestScan(unsigned what) {
  if (what & kScanDevices) ScanDevicesNow = true;
  if (what & kScanOnvif) ScanOnvifNow = true;
  if (what & kScanArp) Scan_arp_Now = true;
}

bool QORDevScan::ScanRequested(TScanRequest what) const {
  switch (what) {
    case kScanDevices:
      return ScanDevicesNow;
    case kScanArp:
      return Scan_arp_Now;
    case kScanOnvif:
      return ScanOnvifNow;
  }
  return false;
}

bool QORDevScan::WaitDevicesRequest(int steps, std::chrono::milliseconds step) {
  ScanDevicesNow = false;
  for (int i = 0; i < steps && !ScanDevicesNow; ++i) std::this_thread::sleep_for(step);
  return ScanDevicesNow;
}

void QORDevScan::StartScanScheduler() {
  scheduler_ = std::thread([this] {
    for (;;) {
      Scan_arp_running = false;
      if (!RunRequestedScans() && !Pause(kSchedulerIdle)) return;
    }
  });
}

bool QORDevScan::RunRequestedScans() {
  if (!Scan_arp_Now) return false;
  Scan_arp_running = true;
  auto t0 = std::chrono::steady_clock::now();
  arpscan_run();
  vmetrics::Observe(scanmetrics::kArp, scanmetrics::kArpHelp, SecondsSince(t0));
  arp_end_ms_ = UnixMsNow();
  ++arp_scans_;
  // Cleared after the scan: a request made while it ran is absorbed by it.
  Scan_arp_Now = false;
  ScanOnvif_Running = true;
  t0 = std::chrono::steady_clock::now();
  onvif_disc_run();
  vmetrics::Observe(scanmetrics::kOnvif, scanmetrics::kOnvifHelp, SecondsSince(t0));
  onvif_end_ms_ = UnixMsNow();
  ScanOnvif_Running = false;
  return true;
}

bool QORDevScan::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(stop_mu_);
  return !stop_cv_.wait_for(g, d, [this] { return stopping_; });
}

void QORDevScan::MacVendors_init() {
  vendor_loader_ = std::thread([this] {
    auto mark = std::chrono::steady_clock::now();
    const auto wait = std::chrono::seconds(settings_.mac_vendors_retry_seconds);
    while (Pause(std::chrono::seconds(1))) {
      if (std::chrono::steady_clock::now() - mark <= wait) continue;
      const int r = load_mac_vendors();
      mark = std::chrono::steady_clock::now();
      if (r == 0) return;
    }
  });
}

int QORDevScan::load_mac_vendors() {
  // The public data directory ends with a slash: the doubled one is the suite's path.
  const std::string path = paths::PublicData() + "/mac-vendor.txt";
  if (!files::Exists(path)) {
    vlog::Logf("Fazendo download do arquivo mac-vendor.txt");
    qnet::DownloadOptions opt;
    opt.verify_tls = settings_.tls_verify;
    opt.ca_file = settings_.tls_ca_file;
    opt.limit = std::chrono::milliseconds(settings_.mac_vendors_download_timeout_ms);
    opt.log = [](const std::string& line) { vlog::Logf("{}", vlog::Outside(line)); };
    qnet::Download_file(settings_.mac_vendors_download_url, path, opt);
  }
  if (!files::Exists(path)) {
    vlog::Logf("O arquivo mac-vendor.txt nao existe");
    return 1;
  }
  std::string err;
  if (vendors_.Load(path, &err) != 0) {
    vlog::Logf("Erro carregando mac vendors {}", err);
    return 1;
  }
  FillVendors();
  return 0;
}

void QORDevScan::FillVendors() {
  // The start-up sweeps run long before the table arrives: their hosts get the vendor and the
  // upper-case MAC a second sighting would give them, without waiting for one.
  std::lock_guard<std::mutex> g(lock);
  for (auto& d : QORDevices) {
    if (d.Mac.empty() || !d.Mac_info.empty()) continue;
    std::string mac = devevents::NormalMac(d.Mac);
    d.Mac_info = MacVendorInfo(mac);
    d.Mac = std::move(mac);
  }
}

int QORDevScan::GetDataFromHttpServer() {
  vlog::Logf("Get devices from HttpServer");
  // Both attempts ask with client id 0; a reply counts when it is this installation's and
  // carries a list (an empty one included).
  const auto attempt = [this](int port, std::string& body, TQORDeviceScanResult& r) {
    uHttp h;
    body = h.DoGet(fmt::format("http://127.0.0.1:{}/zebdevs/DevicesFound.QORT", port));
    r = TQORDeviceScanResult{};
    qjson::Read(body, r);
    return r.Server_id == me_.Get()->DevId && r.Devices.has_value();
  };
  std::string body;
  TQORDeviceScanResult r;
  // First 9101, the agent's port by the suite's convention, where the serving instance listens
  // unless a configuration file moved it; only then this installation's configured port, which
  // finds a serving instance that the same configuration file moved. Each attempt has its own
  // success line, so the log tells which port answered.
  if (attempt(9101, body, r)) {
    vlog::Logf("Get devices from HttpServer qort-devices: {} OK: {}", r.Devices->size(),
               vlog::Outside(body));
  } else if (attempt(WebServerPort, body, r)) {
    vlog::Logf("Get devices from HttpServer: OK");
  } else {
    return 1;
  }
  std::lock_guard<std::mutex> g(lock);
  QORDevices.assign(std::make_move_iterator(r.Devices->begin()),
                    std::make_move_iterator(r.Devices->end()));
  ReindexLocked();
  ++generation_;
  return 0;
}

void QORDevScan::ReindexLocked() {
  index_.clear();
  recency_.clear();
  // A pulled list is another instance's: an address listed twice there is listed once here.
  std::vector<TEntry> order;
  order.reserve(QORDevices.size());
  for (auto e = QORDevices.begin(); e != QORDevices.end();) {
    if (!index_.try_emplace(e->Ip, TSlot{e, {}}).second) {
      e = QORDevices.erase(e);
      continue;
    }
    order.push_back(e++);
  }
  std::stable_sort(order.begin(), order.end(), [](TEntry a, TEntry b) {
    return a->LastSeen.UnixNano() < b->LastSeen.UnixNano();
  });
  for (TEntry e : order) index_[e->Ip].recent = recency_.insert(recency_.end(), e);
  const auto max = static_cast<size_t>(std::max<int64_t>(settings_.max_devices, 1));
  while (index_.size() > max) {
    const TEntry oldest = recency_.front();
    recency_.pop_front();
    index_.erase(oldest->Ip);
    QORDevices.erase(oldest);
    ++evicted_;
    vmetrics::Count(kEvictedTotal, kEvictedHelp);
  }
}

std::optional<std::vector<QORDeviceScanType>> QORDevScan::CopyDevices(uint64_t* generation) {
  std::lock_guard<std::mutex> g(lock);
  if (generation != nullptr) *generation = generation_;
  if (QORDevices.empty()) return std::nullopt;
  return std::vector<QORDeviceScanType>(QORDevices.begin(), QORDevices.end());
}

std::optional<std::vector<QORDeviceScanType>> QORDevScan::CopyDevicesPage(size_t offset,
                                                                          size_t limit,
                                                                          size_t* total) {
  std::lock_guard<std::mutex> g(lock);
  if (total != nullptr) *total = QORDevices.size();
  if (QORDevices.empty()) return std::nullopt;
  std::vector<QORDeviceScanType> page;
  if (offset >= QORDevices.size()) return page;
  auto it = QORDevices.begin();
  // From whichever end is nearer: the last pages of a long list are as cheap as the first.
  if (offset <= QORDevices.size() / 2) {
    std::advance(it, static_cast<std::ptrdiff_t>(offset));
  } else {
    it = QORDevices.end();
    std::advance(it, -static_cast<std::ptrdiff_t>(QORDevices.size() - offset));
  }
  page.reserve(std::min(limit, QORDevices.size() - offset));
  for (; it != QORDevices.end() && page.size() < limit; ++it) page.push_back(*it);
  return page;
}

size_t QORDevScan::DeviceCount() {
  std::lock_guard<std::mutex> g(lock);
  return QORDevices.size();
}

uint64_t QORDevScan::Evicted() {
  std::lock_guard<std::mutex> g(lock);
  return evicted_;
}

uint64_t QORDevScan::ListGeneration() {
  std::lock_guard<std::mutex> g(lock);
  return generation_;
}

std::string QORDevScan::getDevIp_FromDevId(int64_t devid) {
  if (devid == me_.Get()->DevId) return "127.0.0.1";
  std::lock_guard<std::mutex> g(lock);
  for (const auto& d : QORDevices)
    if (d.Devid == devid) return d.Ip;
  return {};
}

void QORDevScan::InsertDev(QORDeviceScanType& dev) {
  TMergeReport report(events_, dev);
  std::lock_guard<std::mutex> g(lock);
  ++generation_;
  const qor::TTime now = qor::TTime::Now();
  dev.LastSeen = now;
  dev.Ip = std::string(u_strings::Trim(dev.Ip));
  dev.Mac = std::string(u_strings::Trim(dev.Mac));
  if (const auto found = index_.find(dev.Ip); found != index_.end()) {
    QORDeviceScanType& stored = *found->second.entry;
    if (!stored.Mac.empty()) {
      std::string mac = devevents::NormalMac(stored.Mac);
      dev.Mac_info = MacVendorInfo(mac);
      dev.Mac = std::move(mac);
    }
    dev.Dt = stored.Dt;
    dev.Onvif = stored.Onvif || dev.Onvif;
    dev.Video = stored.Video || dev.Video;
    KeepWhatTheFinderDoesNotKnow(stored, dev);
    stored = dev;
    recency_.splice(recency_.end(), recency_, found->second.recent);
    return;
  }
  dev.Dt = now;
  const auto max = static_cast<size_t>(std::max<int64_t>(settings_.max_devices, 1));
  if (index_.size() >= max) {
    // The entry seen longest ago makes room. It leaves silently: it was not seen to go, and
    // the tracker stops expecting it, so it is not reported gone either.
    const TEntry oldest = recency_.front();
    recency_.pop_front();
    std::string ip = std::move(oldest->Ip);
    index_.erase(ip);
    QORDevices.erase(oldest);
    ++evicted_;
    ++evicted_untold_;
    std::string line;
    const auto t = clock_();
    if (!evicted_logged_) {
      line = fmt::format(
          "devices: list full ({}), 1 entry seen longest ago replaced by a new address (from now "
          "on told at most once a minute)",
          max);
      evicted_untold_ = 0;
      evicted_logged_ = t;
    } else if (t - *evicted_logged_ >= kEvictionLogPeriod) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t - *evicted_logged_);
      line = fmt::format(
          "devices: list full ({}), {} {} seen longest ago replaced in the last {} s", max,
          evicted_untold_, evicted_untold_ == 1 ? "entry" : "entries", secs.count());
      evicted_untold_ = 0;
      evicted_logged_ = t;
    }
    report.Evicted(std::move(ip), std::move(line));
  }
  QORDevices.push_back(dev);
  const TEntry entry = std::prev(QORDevices.end());
  index_.emplace(dev.Ip, TSlot{entry, recency_.insert(recency_.end(), entry)});
}
