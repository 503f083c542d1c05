// Device list access shared by the routes and the finders.
#include "vantad/scan/devscan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "qorlibs/files.h"
#include "qorlibs/net.h"
#include "qorlibs/paths.h"
#include "qorlibs/strings.h"
#include "vantad/http_get.h"
#include "vantad/log.h"
#include "vantad/scan/device_events.h"
#include "vantad/scan/udp_discovery.h"
#include "vantad/tasks.h"

namespace {

// Tells the change events of a merged sighting once the merge is done and the list's lock is
// released: declared before the lock, it is destroyed after it. The finder and the MAC are
// taken from the newcomer as the caller gave it (the merge puts the kept MAC in its place);
// the names from the merged entry.
class TMergeReport {
 public:
  TMergeReport(devevents::TDeviceEvents* events, const QORDeviceScanType& dev)
      : events_(events), dev_(dev) {
    if (!events_) return;
    source_ = devevents::SourceOf(dev);
    mac_ = dev.Mac;
  }
  ~TMergeReport() {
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

 private:
  devevents::TDeviceEvents* events_;
  const QORDeviceScanType& dev_;
  std::optional<devevents::TSource> source_;
  std::string mac_;
};

}  // namespace

QORDevScan::QORDevScan(const TQORLicense& me, const TQORDeviceScanMyId& myid)
    : me_(me), myid_(myid) {}

QORDevScan::~QORDevScan() {
  Stop();
}

void QORDevScan::Init(uint16_t port) {
  TUdpDiscovery::Env env;
  env.scan = this;
  env.myid = [this] { return myid_; };
  // The pull waits on HTTP for up to ten seconds: it runs on the pool, so the bind retries
  // keep their pace.
  env.pull = [this] { BlockingPool().Post([this] { GetDataFromHttpServer(); }); };
  env.port = port;
  udp_ = std::make_unique<TUdpDiscovery>(std::move(env));
  udp_->Start();
}

void QORDevScan::Stop() {
  if (udp_) udp_->Stop();
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (vendor_loader_.joinable()) vendor_loader_.join();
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
    std::string mac(u_strings::Trim(d.Mac));
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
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
    return r.Server_id == me_.DevId && r.Devices.has_value();
  };
  std::string body;
  TQORDeviceScanResult r;
  if (attempt(9101, body, r)) {
    vlog::Logf("Get devices from HttpServer qort-devices: {} OK: {}", r.Devices->size(),
               vlog::Outside(body));
  } else if (attempt(WebServerPort, body, r)) {
    vlog::Logf("Get devices from HttpServer: OK");
  } else {
    return 1;
  }
  std::lock_guard<std::mutex> g(lock);
  QORDevices = std::move(*r.Devices);
  ++generation_;
  return 0;
}

std::optional<std::vector<QORDeviceScanType>> QORDevScan::CopyDevices(uint64_t* generation) {
  std::lock_guard<std::mutex> g(lock);
  if (generation != nullptr) *generation = generation_;
  if (QORDevices.empty()) return std::nullopt;
  return QORDevices;
}

uint64_t QORDevScan::ListGeneration() {
  std::lock_guard<std::mutex> g(lock);
  return generation_;
}

std::string QORDevScan::getDevIp_FromDevId(int64_t devid) {
  if (devid == me_.DevId) return "127.0.0.1";
  std::lock_guard<std::mutex> g(lock);
  for (const auto& d : QORDevices)
    if (d.Devid == devid) return d.Ip;
  return {};
}

void QORDevScan::InsertDev(QORDeviceScanType& dev) {
  const TMergeReport report(events_, dev);
  std::lock_guard<std::mutex> g(lock);
  ++generation_;
  const qor::TTime now = qor::TTime::Now();
  dev.LastSeen = now;
  dev.Ip = std::string(u_strings::Trim(dev.Ip));
  dev.Mac = std::string(u_strings::Trim(dev.Mac));
  for (auto& stored : QORDevices) {
    if (stored.Ip != dev.Ip) continue;
    if (!stored.Mac.empty()) {
      std::string mac(u_strings::Trim(stored.Mac));
      std::transform(mac.begin(), mac.end(), mac.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      dev.Mac_info = MacVendorInfo(mac);
      dev.Mac = std::move(mac);
    }
    dev.Dt = stored.Dt;
    dev.Onvif = stored.Onvif || dev.Onvif;
    dev.Video = stored.Video || dev.Video;
    stored = dev;
    return;
  }
  dev.Dt = now;
  QORDevices.push_back(dev);
}
