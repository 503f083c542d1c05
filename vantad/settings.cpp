// Settings file reading, with the built-in defaults. Host names default to the reserved
// top-level domain .invalid, which never resolves: an installation sets the real ones.
#include "vantad/settings.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <tuple>

#include "qorlibs/ini.h"
#include "qorlibs/strings.h"

TSettings TSettings::Defaults() {
  TSettings s;
  s.cloud_config_endpoints = {"https://config1.vanta.invalid", "https://config2.vanta.invalid",
                              "https://config3.vanta.invalid", "https://config4.vanta.invalid",
                              "https://config5.vanta.invalid", "https://rw1.vanta.invalid",
                              "https://rw2.vanta.invalid"};
  s.webserver_proxy_hosts = {"relay1.vanta.invalid", "relay2.vanta.invalid"};
  s.webserver_cloud_hosts = {"web1.vanta.invalid", "web2.vanta.invalid", "web3.vanta.invalid",
                             "web4.vanta.invalid", "web5.vanta.invalid", "web6.vanta.invalid",
                             "web7.vanta.invalid"};
  s.pelto_proxy_hosts = {"pelto-relay1.vanta.invalid", "pelto-relay2.vanta.invalid",
                         "pelto-relay3.vanta.invalid", "pelto-relay4.vanta.invalid"};
  s.cloud_machine_ids = {1294, 1899, 1922, 2286, 11067, 11071, 11636, 11747, 12186, 12213};
  s.mac_vendors_download_url = "https://update.vanta.invalid/versoes/sys/mac-vendor.txt";
  s.zmq_endpoint = "tcp://192.168.0.21:587";
  s.dns_server = "8.8.8.8";
  s.redis_address = "localhost:6379";
  s.pprof_address = "localhost:6060";
  s.operator_address = "127.0.0.1:9102";
  s.nuvem_database = {
      {1294, "nuvem-a", "192.168.0.7", 5401}, {1899, "nuvem-b", "192.168.0.7", 5401},
      {1922, "nuvem-c", "127.0.0.1", 5401},   {2286, "nuvem-d", "127.0.0.1", 5400},
      {11071, "nuvem-e", "127.0.0.1", 5401},  {11636, "nuvem-f", "127.0.0.1", 5401}};
  return s;
}

TDetectSettings TSettings::Detect() const {
  TDetectSettings d;
  d.cloud_config_endpoints = cloud_config_endpoints;
  d.cloud_config_timeout = std::chrono::milliseconds(cloud_config_timeout_ms);
  d.max_reply_bytes = static_cast<size_t>(max_reply_bytes);
  d.webserver_proxy_hosts = webserver_proxy_hosts;
  d.webserver_cloud_hosts = webserver_cloud_hosts;
  d.pelto_proxy_hosts = pelto_proxy_hosts;
  d.cloud_machine_ids = cloud_machine_ids;
  d.nuvem_database = nuvem_database;
  d.max_concurrent_refreshes = static_cast<size_t>(max_concurrent_refreshes);
  return d;
}

TScanSettings TSettings::Scan() const {
  TScanSettings s;
  s.mac_vendors_download_url = mac_vendors_download_url;
  s.mac_vendors_download_timeout_ms = mac_vendors_download_timeout_ms;
  s.mac_vendors_retry_seconds = mac_vendors_retry_seconds;
  s.tls_verify = tls_verify_cloud;
  s.tls_ca_file = tls_ca_file;
  s.dns_server = dns_server;
  s.icmp_wait_ms = icmp_wait_ms;
  s.onvif_wait_ms = onvif_wait_ms;
  s.arp_passes = arp_passes;
  s.arp_pause_ms = arp_pause_ms;
  s.max_devices = max_devices;
  return s;
}

std::string SettingsPath() {
  const char* env = std::getenv("VANTAD_SETTINGS");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/vantad/vantad.ini";
}

bool SettingsPathNamed() {
  const char* env = std::getenv("VANTAD_SETTINGS");
  return env != nullptr && *env != '\0';
}

namespace {

// Every key of [vantad] that LoadSettings reads; a key of the file that is not here is a typo
// or a setting of another version, reported and otherwise ignored. A new setting goes here
// too (the unit tests load the commented example and expect no unknown key).
constexpr std::string_view kKnownKeys[] = {
    "root",
    "seal_key",
    "seal_marker",
    "seal_seed",
    "seal_mask",
    "cloud_config_endpoints",
    "webserver_proxy_hosts",
    "webserver_cloud_hosts",
    "pelto_proxy_hosts",
    "cloud_machine_ids",
    "mac_vendors_download_url",
    "zmq_endpoint",
    "dns_server",
    "redis_address",
    "pprof_address",
    "operator_address",
    "log_check_seconds",
    "cloud_config_timeout_ms",
    "max_reply_bytes",
    "mac_vendors_download_timeout_ms",
    "mac_vendors_retry_seconds",
    "icmp_wait_ms",
    "onvif_wait_ms",
    "arp_passes",
    "arp_pause_ms",
    "tls_verify_cloud",
    "tls_ca_file",
    "events_redis_channel",
    "events_zmq_bind",
    "events_queue_size",
    "max_devices",
    "api_address",
    "api_max_connections",
    "api_header_timeout_ms",
    "api_idle_timeout_ms",
    "operator_max_connections",
    "api_request_timeout_ms",
    "api_max_connections_per_address",
    "api_trusted_addresses",
    "operator_allowed_hosts",
    "probe_host_connections",
    "probe_queue_timeout_ms",
    "max_concurrent_refreshes",
    "reply_cache_bytes",
};

bool KnownKey(std::string_view key) {
  const std::string lower = u_strings::ToLower(key);
  for (std::string_view k : kKnownKeys)
    if (k == lower) return true;
  return false;
}

// One note per unknown section (its keys are not listed again) and per unknown key of
// [vantad] or of the lines before the first header; [nuvem_database] keys are device ids,
// checked when the rows are read.
void ReportUnknownNames(const qor::ini::File& file, std::vector<std::string>& notes) {
  for (const auto& item : file.Items()) {
    const bool known_section =
        item.section == "vantad" || item.section == "nuvem_database" || item.section == "default";
    if (item.key.empty()) {
      if (!known_section)
        notes.push_back(
            fmt::format("settings: unknown section [{}] at line {}", item.section, item.line));
      continue;
    }
    if (item.section == "nuvem_database" || !known_section) continue;
    if (item.section == "default" || !KnownKey(item.key))
      notes.push_back(fmt::format("settings: unknown key {} at line {}", item.key, item.line));
  }
}

// The port of "host:port", "[v6]:port" or "host"; empty when there is none (a bare IPv6
// address has colons but no port).
std::string_view PortOf(std::string_view address) {
  return u_strings::SplitHostPort(u_strings::Trim(address)).port;
}

bool ParseInt(std::string_view text, int64_t& out) {
  bool ok = false;
  const int64_t v = qor::ini::ParseInt(u_strings::Trim(text), &ok);
  if (ok) out = v;
  return ok;
}

bool PortInRange(int64_t port) {
  return port >= 1 && port <= 65535;
}

// The addresses that carry a port must carry a usable one: a mistyped port would otherwise
// surface much later as a service that is never reached. A bad one goes back to its default.
// An IPv4 or IPv6 address (the latter also in brackets), or a host name: nothing with a port.
bool ApiAddressUsable(std::string_view a) {
  std::string s(a);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1)
    return true;
  return s.find_first_of(":[]/ ") == std::string::npos;
}

void CheckPorts(TSettings& s, std::vector<std::string>& problems) {
  const auto bad = [](std::string_view address) {
    const std::string_view port = PortOf(address);
    if (port.empty() && address.find(':') == std::string_view::npos) return false;
    bool ok = false;
    const int64_t n = qor::ini::ParseInt(port, &ok);
    return !(ok && PortInRange(n));
  };
  const auto report = [&problems](std::string_view key, std::string_view address) {
    problems.push_back(fmt::format("[vantad] {}: the port of \"{}\" is not in 1-65535", key,
                                   u_strings::Trim(address)));
  };
  const TSettings d = TSettings::Defaults();
  const std::tuple<std::string_view, std::string*, const std::string*> single[] = {
      {"redis_address", &s.redis_address, &d.redis_address},
      {"operator_address", &s.operator_address, &d.operator_address},
      {"pprof_address", &s.pprof_address, &d.pprof_address},
      {"dns_server", &s.dns_server, &d.dns_server}};
  for (const auto& [key, value, def] : single) {
    if (value->empty() || !bad(*value)) continue;
    report(key, *value);
    *value = *def;
  }
  const std::tuple<std::string_view, std::vector<std::string>*, const std::vector<std::string>*>
      lists[] = {{"webserver_proxy_hosts", &s.webserver_proxy_hosts, &d.webserver_proxy_hosts},
                 {"webserver_cloud_hosts", &s.webserver_cloud_hosts, &d.webserver_cloud_hosts},
                 {"pelto_proxy_hosts", &s.pelto_proxy_hosts, &d.pelto_proxy_hosts}};
  for (const auto& [key, values, def] : lists) {
    for (const auto& v : *values) {
      if (!bad(v)) continue;
      report(key, v);
      *values = *def;
      break;
    }
  }
}

}  // namespace

bool LoadSettings(const std::string& path, TSettings& out, std::string* err,
                  std::vector<std::string>* notes, bool must_exist) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (!must_exist) return true;
    if (err) *err = "settings file " + path + " (named by VANTAD_SETTINGS) does not exist";
    return false;
  }
  std::string why;
  const auto file = qor::ini::File::Load(path, qor::ini::Options{}, &why);
  if (!file) {
    if (err) *err = "settings file " + path + ": " + why;
    return false;
  }
  if (notes) ReportUnknownNames(*file, *notes);
  // Every problem is collected, and a key in trouble keeps its default, so that a host that
  // goes on with what it got (the library form) has the rest of the file.
  std::vector<std::string> problems;
  const auto fail = [&](const std::string& key, const std::string& what) {
    problems.push_back("[vantad] " + key + ": " + what);
  };
  constexpr std::string_view kSec = "vantad";
  const auto text = [&](std::string_view key, std::string& dst) {
    if (auto v = file->Get(kSec, key)) dst = *v;
  };
  const auto list = [&](std::string_view key, std::vector<std::string>& dst) {
    if (auto v = file->Get(kSec, key)) dst = u_strings::SplitTrim(*v, ',');
  };
  text("root", out.root);
  text("seal_key", out.seal.key);
  text("seal_marker", out.seal.marker);
  for (const auto& [key, dst] :
       {std::pair{"seal_seed", &out.seal.seed}, {"seal_mask", &out.seal.mask}}) {
    if (auto v = file->Get(kSec, key)) {
      int64_t n = 0;
      if (!ParseInt(*v, n) || n < 0 || n > 0xFFFF) {
        fail(key, "not a 16-bit number");
        continue;
      }
      *dst = static_cast<uint16_t>(n);
    }
  }
  list("cloud_config_endpoints", out.cloud_config_endpoints);
  list("webserver_proxy_hosts", out.webserver_proxy_hosts);
  list("webserver_cloud_hosts", out.webserver_cloud_hosts);
  list("pelto_proxy_hosts", out.pelto_proxy_hosts);
  if (auto v = file->Get(kSec, "cloud_machine_ids")) {
    std::vector<int64_t> ids;
    for (const auto& item : u_strings::SplitTrim(*v, ',')) {
      int64_t n = 0;
      if (!ParseInt(item, n)) {
        fail("cloud_machine_ids", "not a number: " + item);
        ids = out.cloud_machine_ids;
        break;
      }
      ids.push_back(n);
    }
    out.cloud_machine_ids = std::move(ids);
  }
  text("mac_vendors_download_url", out.mac_vendors_download_url);
  text("zmq_endpoint", out.zmq_endpoint);
  text("dns_server", out.dns_server);
  text("redis_address", out.redis_address);
  text("pprof_address", out.pprof_address);
  text("operator_address", out.operator_address);
  text("api_address", out.api_address);
  for (const auto& [key, dst, min] :
       {std::tuple{"log_check_seconds", &out.log_check_seconds, int64_t{1}},
        {"cloud_config_timeout_ms", &out.cloud_config_timeout_ms, int64_t{1}},
        {"max_reply_bytes", &out.max_reply_bytes, int64_t{1024}},
        {"mac_vendors_download_timeout_ms", &out.mac_vendors_download_timeout_ms, int64_t{1}},
        {"mac_vendors_retry_seconds", &out.mac_vendors_retry_seconds, int64_t{1}},
        {"icmp_wait_ms", &out.icmp_wait_ms, int64_t{1}},
        {"onvif_wait_ms", &out.onvif_wait_ms, int64_t{1}},
        {"arp_passes", &out.arp_passes, int64_t{1}},
        {"arp_pause_ms", &out.arp_pause_ms, int64_t{0}},
        {"events_queue_size", &out.events_queue_size, int64_t{1}},
        {"max_devices", &out.max_devices, int64_t{1}},
        {"api_max_connections", &out.api_max_connections, int64_t{1}},
        {"api_header_timeout_ms", &out.api_header_timeout_ms, int64_t{1}},
        {"api_idle_timeout_ms", &out.api_idle_timeout_ms, int64_t{1}},
        {"operator_max_connections", &out.operator_max_connections, int64_t{1}},
        {"api_request_timeout_ms", &out.api_request_timeout_ms, int64_t{1}},
        {"api_max_connections_per_address", &out.api_max_connections_per_address, int64_t{1}},
        {"probe_host_connections", &out.probe_host_connections, int64_t{1}},
        {"probe_queue_timeout_ms", &out.probe_queue_timeout_ms, int64_t{1}},
        {"max_concurrent_refreshes", &out.max_concurrent_refreshes, int64_t{0}},
        {"reply_cache_bytes", &out.reply_cache_bytes, int64_t{0}}}) {
    if (auto v = file->Get(kSec, key)) {
      int64_t n = 0;
      if (!ParseInt(*v, n) || n < min) {
        fail(key, "not a number of at least " + std::to_string(min));
        continue;
      }
      *dst = n;
    }
  }
  if (auto v = file->Get(kSec, "tls_verify_cloud")) {
    const std::string b(u_strings::Trim(*v));
    if (b != "true" && b != "false")
      fail("tls_verify_cloud", "not true or false");
    else
      out.tls_verify_cloud = b == "true";
  }
  text("tls_ca_file", out.tls_ca_file);
  list("operator_allowed_hosts", out.operator_allowed_hosts);
  if (auto v = file->Get(kSec, "api_trusted_addresses")) {
    std::vector<std::string> addresses;
    for (const auto& item : u_strings::SplitTrim(*v, ',')) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(item, ec);
      if (ec) {
        fail("api_trusted_addresses", "not an IPv4 or IPv6 address: " + item);
        addresses = out.api_trusted_addresses;
        break;
      }
      addresses.push_back(item);
    }
    out.api_trusted_addresses = std::move(addresses);
  }
  text("events_redis_channel", out.events_redis_channel);
  text("events_zmq_bind", out.events_zmq_bind);
  if (file->HasSection("nuvem_database")) {
    std::vector<TNuvemDbRow> rows;
    bool rows_ok = true;
    for (const auto& [key, value] : file->Entries("nuvem_database")) {
      const auto fields = u_strings::SplitTrim(value, ',');
      TNuvemDbRow row;
      if (!ParseInt(key, row.DevId) || fields.size() != 3 || !ParseInt(fields[2], row.Port)) {
        problems.push_back("[nuvem_database] " + key + ": want label, host, port");
        rows_ok = false;
        break;
      }
      if (!PortInRange(row.Port)) {
        problems.push_back(
            fmt::format("[nuvem_database] {}: port {} is not in 1-65535", key, row.Port));
        rows_ok = false;
        break;
      }
      row.Label = fields[0];
      row.Host = fields[1];
      rows.push_back(std::move(row));
    }
    if (rows_ok) out.nuvem_database = std::move(rows);
  }
  const std::string seal_problem = qor::seal::ValidateParams(out.seal);
  if (!seal_problem.empty()) {
    problems.push_back(seal_problem);
    out.seal = qor::seal::SealParams{};
  }
  CheckPorts(out, problems);
  if (const std::string_view a = u_strings::Trim(out.api_address);
      !a.empty() && !ApiAddressUsable(a)) {
    problems.push_back(fmt::format(
        "[vantad] api_address: \"{}\" is not an address without a port (the port is -port)", a));
    out.api_address.clear();
  }
  if (problems.empty()) return true;
  if (err) {
    *err = "settings file " + path + ": " + problems.front();
    for (size_t i = 1; i < problems.size(); ++i) *err += "; " + problems[i];
  }
  return false;
}
