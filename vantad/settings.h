// The agent's settings: every value that an installation may need to change without a new
// build (host names of the suite's infrastructure, the sealing values, store addresses), read
// once at start from one INI file. The path is $VANTAD_SETTINGS, else /etc/vantad/vantad.ini;
// a missing file means the built-in defaults, and a key not given keeps its default. The
// commented example in etc/vantad.ini.example documents every key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorlibs/seal/seal.h"
#include "vantad/base/detect_settings.h"
#include "vantad/base/scan_settings.h"

struct TSettings {
  std::string root;
  qor::seal::SealParams seal;
  std::vector<std::string> cloud_config_endpoints;
  std::vector<std::string> webserver_proxy_hosts;
  std::vector<std::string> webserver_cloud_hosts;
  std::vector<std::string> pelto_proxy_hosts;
  std::vector<int64_t> cloud_machine_ids;
  std::string mac_vendors_download_url;
  // The vendor download is abandoned after this long (and sooner when it stalls: no byte for
  // 30 s); a failed load is retried after this many seconds.
  int64_t mac_vendors_download_timeout_ms = 300000;
  int64_t mac_vendors_retry_seconds = 30;
  // The scans' fixed periods (shortened only by tests): replies to the ICMP sweep and to the
  // ONVIF Probe are collected this long; the ARP scan makes arp_passes passes, arp_pause_ms
  // apart.
  int64_t icmp_wait_ms = 1000;
  int64_t onvif_wait_ms = 1000;
  int64_t arp_passes = 5;
  int64_t arp_pause_ms = 10000;
  // Which interfaces the ARP scan, the ICMP sweep and the ONVIF pass use: names or shell
  // patterns ("ens*"). A list of scan_interfaces replaces the name rule; the excluded ones are
  // left out in every case. Both empty: the name rule alone.
  std::vector<std::string> scan_interfaces;
  std::vector<std::string> scan_exclude_interfaces;
  // After a race decided for a relay or a VPN address, a direct address (detected, then
  // configured) that passes later still takes the record over.
  bool prefer_late_direct = false;
  std::string zmq_endpoint;
  std::string dns_server;
  std::string redis_address;
  // AUTH of every connection to Redis and to the Sentinels (empty: none); never logged nor shown.
  std::string redis_password;
  // Sentinels (host:port each) that name the Redis master, by redis_master_name; with none,
  // redis_address is the server.
  std::vector<std::string> redis_sentinels;
  std::string redis_master_name;
  // A site: agents naming the same site_id and the same Redis refresh each due client once
  // between them (empty: this agent alone). site_lease_ms is the time a refresh may take
  // before its lease lapses, renewed every third of it while the refresh runs.
  std::string site_id;
  int64_t site_lease_ms = 10000;
  std::string pprof_address;
  // The operator listener: health, readiness and metrics (host:port).
  std::string operator_address;
  std::vector<TNuvemDbRow> nuvem_database;
  // Period of the log file's existence check; 60 s in service, shorter in tests.
  int64_t log_check_seconds = 60;
  // The cloud configuration service: time limit of one exchange, and the largest reply.
  int64_t cloud_config_timeout_ms = 20000;
  int64_t max_reply_bytes = 16 * 1024 * 1024;
  // The probe engine: open connections per scheme, host and port (each HTTP/2 one carries many
  // requests), and the longest a request waits for its turn before it fails unsent. A probe's own
  // time limit starts when it gets its connection.
  // 1024 and 4000 below come from bench/run ceiling: behind relays that answer after 1 s a refresh
  // holds a connection on each of three hosts for about 4 s, so 256 a host and 1000 at once held
  // a site near 250 refreshes/s; 4000 at once hold about 330 MiB, and the engine's 4096 sockets
  // bound the rest.
  int64_t probe_host_connections = 1024;
  int64_t probe_queue_timeout_ms = 60000;
  // Refreshes that run at once; the others wait their turn in order of arrival (0: no bound).
  int64_t max_concurrent_refreshes = 4000;
  // The age past which a record is refreshed, and the longest a failing client's next refresh
  // is held back (from 1 s, doubling with each failure in a row; 0: not held back).
  int64_t refresh_age_ms = 120000;
  int64_t refresh_retry_max_ms = 60000;
  // Certificates of the named cloud hosts are verified (against the system store and the CAs
  // of tls_ca_file); probes of LAN and VPN addresses check the reply instead.
  bool tls_verify_cloud = true;
  std::string tls_ca_file;
  // Device change events: the Redis channel they are published on and the ZeroMQ endpoint a
  // PUB socket binds (each empty: that delivery off), and how many may wait for delivery.
  std::string events_redis_channel;
  std::string events_zmq_bind;
  int64_t events_queue_size = 1000;
  // Devices listed at most; a new address beyond it takes the place of the one seen longest ago.
  int64_t max_devices = 16384;
  // What clients may hold of the API and of the operator listener: connections open at once
  // (at the cap the longest idle one is closed for a new one), the time to read a request, and
  // how long a kept-alive connection may sit without one (the operator listener uses the API's
  // two times).
  // Where the API listens: one address without a port (IPv4 or IPv6, or a host name); empty
  // is every address. The role probe and the library's record fetch ask there too.
  std::string api_address;
  int64_t api_max_connections = 2048;
  int64_t api_header_timeout_ms = 10000;
  int64_t api_idle_timeout_ms = 120000;
  int64_t operator_max_connections = 64;
  // A request still incomplete this long after its first byte is closed (both listeners).
  int64_t api_request_timeout_ms = 2000;
  // Once a listener holds more than half its cap, one address may hold at most this many of
  // the API's connections (8 of the operator listener's), except the machine's own addresses
  // and the trusted ones (a site's load balancer, say): IPv4 or IPv6 addresses.
  int64_t api_max_connections_per_address = 64;
  std::vector<std::string> api_trusted_addresses;
  // Names the operator listener answers under besides its own address, localhost, 127.0.0.1
  // and [::1] (a request naming another host gets 403: a DNS rebinding page cannot read it).
  std::vector<std::string> operator_allowed_hosts;
  // Encoded replies kept for the API's connection records, at most this many bytes (the least
  // recently asked go first); 0 encodes every reply afresh.
  int64_t reply_cache_bytes = int64_t{64} << 20;

  // What the detection takes of these settings.
  TDetectSettings Detect() const;
  // What the device scanner takes of them.
  TScanSettings Scan() const;

  static TSettings Defaults();
};

// Path of the settings file in use: $VANTAD_SETTINGS, else /etc/vantad/vantad.ini.
std::string SettingsPath();
// True when the path was named by $VANTAD_SETTINGS: that file must then exist.
bool SettingsPathNamed();

// Reads the settings file over the defaults. A missing file is not an error unless
// `must_exist`. Returns false with a reason naming the key for a file that cannot be read or
// a value that cannot be used (a sealing key that is not 16 characters, a number that is not
// a number or out of its range, a port outside 1-65535); nothing should run then. Keys and
// sections the agent does not know do not stop it: each adds one line to *notes (which may be
// null), "settings: unknown key K at line N of PATH; did you mean redis_address?" (the nearest
// known key, when one is near) or "settings: unknown section [S] at line N of PATH".
bool LoadSettings(const std::string& path, TSettings& out, std::string* err,
                  std::vector<std::string>* notes = nullptr, bool must_exist = false);

// The keys of [vantad] as the settings table lists them, in the order they are read; for the
// check that the commented example states every default.
struct TSettingKey {
  std::string_view key;
  bool secret;  // the example names it in a comment only: each installation has its own value
};
std::vector<TSettingKey> SettingsKeys();
// Whether `a` and `b` hold the same value for the [vantad] key `key` (false for an unknown key).
bool SameSetting(const TSettings& a, const TSettings& b, std::string_view key);
