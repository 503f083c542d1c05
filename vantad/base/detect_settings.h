// What the detection needs of the agent's settings, handed to the table at start: the cloud
// configuration endpoints and their limits, the hosts of the suite's infrastructure, and the
// read-only database rows of the cloud machines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TNuvemDbRow {
  int64_t DevId = 0;
  std::string Label;
  std::string Host;
  int64_t Port = 0;
};

// The refresh age of a record by default: two minutes.
inline constexpr int64_t kDefaultRefreshAgeMs = 120000;

struct TDetectSettings {
  std::vector<std::string> cloud_config_endpoints;
  // A cloud endpoint that accepts and never answers holds a refresh at most this long.
  std::chrono::milliseconds cloud_config_timeout{20000};
  // A reply larger than this is a failed fetch or probe.
  size_t max_reply_bytes = 16 * 1024 * 1024;
  std::vector<std::string> webserver_proxy_hosts;
  std::vector<std::string> webserver_cloud_hosts;
  std::vector<std::string> pelto_proxy_hosts;
  std::vector<int64_t> cloud_machine_ids;
  std::vector<TNuvemDbRow> nuvem_database;
  // Refreshes that run at once; more wait their turn in order of arrival. 0: no bound.
  size_t max_concurrent_refreshes = 4000;
  // A record whose configuration is older than this is refreshed.
  std::chrono::milliseconds refresh_age{kDefaultRefreshAgeMs};
  // A client whose last refresh failed (no configuration accepted, or its web server not
  // reached) is refreshed again no sooner than 1 s later, doubling with each failure in a row
  // up to this; a success, a retest asked for or a changed device id starts afresh. 0: every
  // lookup of a failing client starts a refresh.
  std::chrono::milliseconds refresh_retry_max{60000};
  // A local race decided for a relay or a VPN address is taken over by a direct candidate
  // (detected, then configured) that passes later, within its probe's own limit, as long as no
  // newer refresh wrote the record: the first answer is still given at once.
  bool prefer_late_direct = false;
};
