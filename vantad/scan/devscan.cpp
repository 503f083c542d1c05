// Device list access shared by the routes and the finders.
#include "vantad/scan/devscan.h"

#include <algorithm>
#include <cctype>

#include "qorlibs/strings.h"
#include "vantad/scan/mac_vendor.h"

std::optional<std::vector<QORDeviceScanType>> QORDevScan::CopyDevices() {
  std::lock_guard<std::mutex> g(lock);
  if (QORDevices.empty()) return std::nullopt;
  return QORDevices;
}

std::string QORDevScan::getDevIp_FromDevId(int64_t devid) {
  if (devid == me_.DevId) return "127.0.0.1";
  std::lock_guard<std::mutex> g(lock);
  for (const auto& d : QORDevices)
    if (d.Devid == devid) return d.Ip;
  return {};
}

void QORDevScan::InsertDev(QORDeviceScanType& dev) {
  std::lock_guard<std::mutex> g(lock);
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
