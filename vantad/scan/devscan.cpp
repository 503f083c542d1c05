// Device list access shared by the routes and the finders.
#include "vantad/scan/devscan.h"

std::optional<std::vector<QORDeviceScanType>> QORDevScan::CopyDevices() {
  std::lock_guard<std::mutex> g(lock);
  if (QORDevices.empty()) return std::nullopt;
  return QORDevices;
}
