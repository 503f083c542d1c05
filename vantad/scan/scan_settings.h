// What the device scanner takes of the agent's settings, handed to it once at start.
#pragma once

#include <cstdint>
#include <string>

struct TScanSettings {
  // The MAC vendor file: where it is downloaded from when missing, the download's time limit,
  // and the pause between load attempts (30 s in service).
  std::string mac_vendors_download_url;
  int64_t mac_vendors_download_timeout_ms = 300000;
  int64_t mac_vendors_retry_seconds = 30;
  // Certificates of the download's server, checked as the cloud service's are.
  bool tls_verify = true;
  std::string tls_ca_file;
};
