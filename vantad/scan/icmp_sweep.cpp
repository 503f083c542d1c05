// ICMP sweep (being written).
#include "vantad/scan/devscan.h"

void QORDevScan::icmp_run_scan(const std::string&) {}
