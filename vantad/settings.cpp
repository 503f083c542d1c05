// Settings file reading, with the built-in defaults. Host names default to the reserved
// top-level domain .invalid, which never resolves: an installation sets the real ones.
#include "vantad/settings.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string_view>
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
  return s;
}

std::string SettingsPath() {
  const char* env = std::getenv("VANTAD_SETTINGS");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/vantad/vantad.ini";
}

namespace {

bool ParseInt(std::string_view text, int64_t& out) {
  bool ok = false;
  const int64_t v = qor::ini::ParseInt(u_strings::Trim(text), &ok);
  if (ok) out = v;
  return ok;
}

}  // namespace

bool LoadSettings(const std::string& path, TSettings& out, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string why;
  const auto file = qor::ini::File::Load(path, qor::ini::Options{}, &why);
  if (!file) {
    if (err) *err = "settings file " + path + ": " + why;
    return false;
  }
  const auto fail = [&](const std::string& key, const std::string& what) {
    if (err) *err = "settings file " + path + ": [vantad] " + key + ": " + what;
    return false;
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
      if (!ParseInt(*v, n) || n < 0 || n > 0xFFFF) return fail(key, "not a 16-bit number");
      *dst = static_cast<uint16_t>(n);
    }
  }
  list("cloud_config_endpoints", out.cloud_config_endpoints);
  list("webserver_proxy_hosts", out.webserver_proxy_hosts);
  list("webserver_cloud_hosts", out.webserver_cloud_hosts);
  list("pelto_proxy_hosts", out.pelto_proxy_hosts);
  if (auto v = file->Get(kSec, "cloud_machine_ids")) {
    out.cloud_machine_ids.clear();
    for (const auto& item : u_strings::SplitTrim(*v, ',')) {
      int64_t n = 0;
      if (!ParseInt(item, n)) return fail("cloud_machine_ids", "not a number: " + item);
      out.cloud_machine_ids.push_back(n);
    }
  }
  text("mac_vendors_download_url", out.mac_vendors_download_url);
  text("zmq_endpoint", out.zmq_endpoint);
  text("dns_server", out.dns_server);
  text("redis_address", out.redis_address);
  text("pprof_address", out.pprof_address);
  text("operator_address", out.operator_address);
  if (auto v = file->Get(kSec, "log_check_seconds")) {
    if (!ParseInt(*v, out.log_check_seconds) || out.log_check_seconds < 1)
      return fail("log_check_seconds", "not a positive number");
  }
  for (const auto& [key, dst, min] :
       {std::tuple{"cloud_config_timeout_ms", &out.cloud_config_timeout_ms, int64_t{1}},
        {"max_reply_bytes", &out.max_reply_bytes, int64_t{1024}},
        {"mac_vendors_download_timeout_ms", &out.mac_vendors_download_timeout_ms, int64_t{1}},
        {"mac_vendors_retry_seconds", &out.mac_vendors_retry_seconds, int64_t{1}},
        {"icmp_wait_ms", &out.icmp_wait_ms, int64_t{1}},
        {"onvif_wait_ms", &out.onvif_wait_ms, int64_t{1}},
        {"arp_passes", &out.arp_passes, int64_t{1}},
        {"arp_pause_ms", &out.arp_pause_ms, int64_t{0}},
        {"events_queue_size", &out.events_queue_size, int64_t{1}}}) {
    if (auto v = file->Get(kSec, key)) {
      if (!ParseInt(*v, *dst) || *dst < min)
        return fail(key, "not a number of at least " + std::to_string(min));
    }
  }
  if (auto v = file->Get(kSec, "tls_verify_cloud")) {
    const std::string b(u_strings::Trim(*v));
    if (b != "true" && b != "false") return fail("tls_verify_cloud", "not true or false");
    out.tls_verify_cloud = b == "true";
  }
  text("tls_ca_file", out.tls_ca_file);
  text("events_redis_channel", out.events_redis_channel);
  text("events_zmq_bind", out.events_zmq_bind);
  if (file->HasSection("nuvem_database")) {
    out.nuvem_database.clear();
    for (const auto& [key, value] : file->Entries("nuvem_database")) {
      const auto fields = u_strings::SplitTrim(value, ',');
      TNuvemDbRow row;
      if (!ParseInt(key, row.DevId) || fields.size() != 3 || !ParseInt(fields[2], row.Port)) {
        if (err)
          *err = "settings file " + path + ": [nuvem_database] " + key + ": want label, host, port";
        return false;
      }
      row.Label = fields[0];
      row.Host = fields[1];
      out.nuvem_database.push_back(std::move(row));
    }
  }
  const std::string seal_problem = qor::seal::ValidateParams(out.seal);
  if (!seal_problem.empty()) {
    if (err) *err = "settings file " + path + ": " + seal_problem;
    return false;
  }
  std::string range_problem;
  if (!CheckSettingRanges(out, &range_problem)) {
    if (err) *err = "settings file " + path + ": [vantad] " + range_problem;
    return false;
  }
  return true;
}

namespace {

// The port of "host:port" or "[v6]:port"; none for a bare host or IPv6 address.
std::optional<std::string_view> PortOf(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size()) return std::nullopt;
    if (hostport[close + 1] != ':') return std::nullopt;
    return hostport.substr(close + 2);
  }
  const size_t colon = hostport.find(':');
  if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return hostport.substr(colon + 1);
}

bool PortInRange(std::string_view text) {
  int64_t n = 0;
  return ParseInt(text, n) && n >= 1 && n <= 65535;
}

}  // namespace

bool CheckSettingRanges(const TSettings& s, std::string* err) {
  const auto fail = [&](const std::string& key, const std::string& what) {
    if (err) *err = key + ": " + what;
    return false;
  };
  if (const auto port = PortOf(u_strings::Trim(s.dns_server)); port && !PortInRange(*port))
    return fail("dns_server", "port not in 1-65535: " + std::string(*port));
  return true;
}

bool LoadProgramSettings(TSettings& out, std::string* err) {
  const std::string path = SettingsPath();
  const char* named = std::getenv("VANTAD_SETTINGS");
  struct stat st;
  if (named != nullptr && *named != '\0' && stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (err) *err = "settings file " + path + ": no such file (named by VANTAD_SETTINGS)";
    return false;
  }
  return LoadSettings(path, out, err);
}
