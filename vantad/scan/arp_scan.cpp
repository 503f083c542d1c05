// ARP scan (being written).
#include "vantad/scan/devscan.h"
#include "vantad/scan/interfaces.h"

bool QORDevScan::ignoreThisInterface(const std::string& name) {
  return ::ignoreThisInterface(name);
}
void QORDevScan::arpscan_run() {}
void QORDevScan::arpscan_run_teste() {}
