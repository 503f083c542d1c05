// Device list access shared by the routes and the finders.
#include "vantad/scan/devscan.h"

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
