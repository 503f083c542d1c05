// ONVIF discovery (being written).
#include "vantad/scan/devscan.h"

void QORDevScan::onvif_disc_run() {}
void QORDevScan::onvif_runDiscovery(const std::string&) {}
