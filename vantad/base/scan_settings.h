// What the device scanner takes of the agent's settings, handed to it once at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TScanSettings {
  // The MAC vendor file: where it is downloaded from when missing, the download's time limit,
  // and the pause between load attempts (30 s in service).
  std::string mac_vendors_download_url;
  int64_t mac_vendors_download_timeout_ms = 300000;
  int64_t mac_vendors_retry_seconds = 30;
  // Certificates of the download's server, checked as the cloud service's are.
  bool tls_verify = true;
  std::string tls_ca_file;

  // DNS server of the ICMP sweep's reverse (PTR) lookups, "host" or "host:port".
  std::string dns_server = "8.8.8.8";
  // Fixed periods of the scans, settable only so that tests can shorten them: replies are
  // collected for icmp_wait_ms after a sweep's requests and onvif_wait_ms after a Probe; the
  // ARP scan makes arp_passes passes over a network, arp_pause_ms apart.
  int64_t icmp_wait_ms = 1000;
  int64_t onvif_wait_ms = 1000;
  int64_t arp_passes = 5;
  int64_t arp_pause_ms = 10000;
  // Devices listed at most: a new address beyond it takes the place of the entry seen longest
  // ago. Anyone on the LAN can send discovery replies from any number of addresses.
  int64_t max_devices = 16384;
  // The first command-line word that is not an option: when set, the ONVIF pass probes only
  // the interface of that name.
  std::string onvif_interface;
  // The interfaces the scans use (scan_scope.h): names or shell patterns. scan_interfaces, when
  // set, replaces the name rule; scan_exclude_interfaces leaves interfaces out in every case.
  std::vector<std::string> scan_interfaces;
  std::vector<std::string> scan_exclude_interfaces;
};
