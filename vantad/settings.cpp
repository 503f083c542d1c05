// Settings file reading, with the built-in defaults. Host names default to the reserved
// top-level domain .invalid, which never resolves: an installation sets the real ones.
#include "vantad/settings.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <climits>
#include <cstdlib>
#include <tuple>
#include <type_traits>
#include <variant>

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
  s.redis_master_name = "vantad";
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
  d.refresh_age = std::chrono::milliseconds(refresh_age_ms);
  d.refresh_retry_max = std::chrono::milliseconds(refresh_retry_max_ms);
  d.prefer_late_direct = prefer_late_direct;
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
  s.scan_interfaces = scan_interfaces;
  s.scan_exclude_interfaces = scan_exclude_interfaces;
  return s;
}

std::string SettingsPath() {
  const char* env = std::getenv("VANTAD_SETTINGS");
  // A variable that is set but empty counts as not set, so the built-in path is used.
  if (env != nullptr && *env != '\0') return env;
  return "/etc/vantad/vantad.ini";
}

// Tells whether SettingsPath took its answer from the environment. The two tests must stay the
// same, or a path from the variable could pass for the built-in one.
bool SettingsPathNamed() {
  const char* env = std::getenv("VANTAD_SETTINGS");
  return env != nullptr && *env != '\0';
}

namespace {

// Every key of [vantad]: how its text is read, its member, and the range of a number. The table
// drives the reading (in this order, which is the order of the problems reported), the
// unknown-key check and the test that the commented example states every default (the default
// is the member's value in TSettings::Defaults()). A new setting is one row here, its member
// and default in settings.h / Defaults(), and its line in etc/vantad.ini.example.
enum class TKind {
  kText,         // the value as written
  kList,         // comma-separated, each item trimmed
  kNumberList,   // comma-separated integers
  kAddressList,  // comma-separated IPv4 or IPv6 addresses
  kInt,          // an integer in min-max
  kU16,          // an integer in min-max held in 16 bits
  kBool,         // true or false
};

using TMember =
    std::variant<std::string TSettings::*, std::vector<std::string> TSettings::*,
                 std::vector<int64_t> TSettings::*, int64_t TSettings::*, bool TSettings::*,
                 std::string qor::seal::SealParams::*, uint16_t qor::seal::SealParams::*>;

struct TKey {
  std::string_view key;
  TKind kind;
  TMember member;
  int64_t min = 0;  // kInt and kU16 only
  int64_t max = INT64_MAX;
  bool secret = false;  // the example names it in a comment only, with no value
};

using S = TSettings;
using Seal = qor::seal::SealParams;
// Bound of the durations counted in nanoseconds beside the clock's time.
constexpr int64_t kYearMs = int64_t{366} * 24 * 3600 * 1000;
const TKey kKeys[] = {
    {"root", TKind::kText, &S::root},
    {"seal_key", TKind::kText, &Seal::key, 0, 0, true},
    {"seal_marker", TKind::kText, &Seal::marker},
    {"seal_seed", TKind::kU16, &Seal::seed, 0, 0xFFFF},
    {"seal_mask", TKind::kU16, &Seal::mask, 0, 0xFFFF},
    {"cloud_config_endpoints", TKind::kList, &S::cloud_config_endpoints},
    {"webserver_proxy_hosts", TKind::kList, &S::webserver_proxy_hosts},
    {"webserver_cloud_hosts", TKind::kList, &S::webserver_cloud_hosts},
    {"pelto_proxy_hosts", TKind::kList, &S::pelto_proxy_hosts},
    {"cloud_machine_ids", TKind::kNumberList, &S::cloud_machine_ids},
    {"mac_vendors_download_url", TKind::kText, &S::mac_vendors_download_url},
    {"zmq_endpoint", TKind::kText, &S::zmq_endpoint},
    {"dns_server", TKind::kText, &S::dns_server},
    {"redis_address", TKind::kText, &S::redis_address},
    {"redis_password", TKind::kText, &S::redis_password, 0, 0, true},
    {"redis_sentinels", TKind::kList, &S::redis_sentinels},
    {"redis_master_name", TKind::kText, &S::redis_master_name},
    {"site_id", TKind::kText, &S::site_id},
    {"site_lease_ms", TKind::kInt, &S::site_lease_ms, 100, kYearMs},
    {"pprof_address", TKind::kText, &S::pprof_address},
    {"operator_address", TKind::kText, &S::operator_address},
    {"api_address", TKind::kText, &S::api_address},
    {"log_check_seconds", TKind::kInt, &S::log_check_seconds, 1},
    {"cloud_config_timeout_ms", TKind::kInt, &S::cloud_config_timeout_ms, 1},
    {"max_reply_bytes", TKind::kInt, &S::max_reply_bytes, 1024},
    {"mac_vendors_download_timeout_ms", TKind::kInt, &S::mac_vendors_download_timeout_ms, 1},
    {"mac_vendors_retry_seconds", TKind::kInt, &S::mac_vendors_retry_seconds, 1},
    {"icmp_wait_ms", TKind::kInt, &S::icmp_wait_ms, 1},
    {"onvif_wait_ms", TKind::kInt, &S::onvif_wait_ms, 1},
    {"arp_passes", TKind::kInt, &S::arp_passes, 1},
    {"arp_pause_ms", TKind::kInt, &S::arp_pause_ms, 0},
    {"scan_interfaces", TKind::kList, &S::scan_interfaces},
    {"scan_exclude_interfaces", TKind::kList, &S::scan_exclude_interfaces},
    {"prefer_late_direct", TKind::kBool, &S::prefer_late_direct},
    {"events_queue_size", TKind::kInt, &S::events_queue_size, 1},
    {"max_devices", TKind::kInt, &S::max_devices, 1},
    {"api_max_connections", TKind::kInt, &S::api_max_connections, 1},
    {"api_header_timeout_ms", TKind::kInt, &S::api_header_timeout_ms, 1},
    {"api_idle_timeout_ms", TKind::kInt, &S::api_idle_timeout_ms, 1},
    {"operator_max_connections", TKind::kInt, &S::operator_max_connections, 1},
    {"api_request_timeout_ms", TKind::kInt, &S::api_request_timeout_ms, 1},
    {"api_max_connections_per_address", TKind::kInt, &S::api_max_connections_per_address, 1},
    {"probe_host_connections", TKind::kInt, &S::probe_host_connections, 1},
    {"probe_queue_timeout_ms", TKind::kInt, &S::probe_queue_timeout_ms, 1},
    {"max_concurrent_refreshes", TKind::kInt, &S::max_concurrent_refreshes, 0},
    {"refresh_age_ms", TKind::kInt, &S::refresh_age_ms, 1, kYearMs},
    {"refresh_retry_max_ms", TKind::kInt, &S::refresh_retry_max_ms, 0, kYearMs},
    {"reply_cache_bytes", TKind::kInt, &S::reply_cache_bytes, 0},
    {"tls_verify_cloud", TKind::kBool, &S::tls_verify_cloud},
    {"tls_ca_file", TKind::kText, &S::tls_ca_file},
    {"operator_allowed_hosts", TKind::kList, &S::operator_allowed_hosts},
    {"api_trusted_addresses", TKind::kAddressList, &S::api_trusted_addresses},
    {"events_redis_channel", TKind::kText, &S::events_redis_channel},
    {"events_zmq_bind", TKind::kText, &S::events_zmq_bind},
};

template <class T, class V>
struct THolds;
template <class T, class... A>
struct THolds<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// The member a row names, in `s` (the sealing values live in s.seal).
template <class T>
T& Member(TSettings& s, const TKey& k) {
  if constexpr (THolds<T Seal::*, TMember>::value) {
    if (const auto* m = std::get_if<T Seal::*>(&k.member)) return s.seal.**m;
  }
  if constexpr (THolds<T TSettings::*, TMember>::value) {
    return s.*std::get<T TSettings::*>(k.member);
  } else {
    return s.seal.*std::get<T Seal::*>(k.member);
  }
}
template <class T>
const T& Member(const TSettings& s, const TKey& k) {
  return Member<T>(const_cast<TSettings&>(s), k);
}

const TKey* FindKey(std::string_view key) {
  const std::string lower = u_strings::ToLower(key);
  for (const TKey& k : kKeys)
    if (k.key == lower) return &k;
  return nullptr;
}

bool KnownKey(std::string_view key) {
  return FindKey(key) != nullptr;
}

// Edits (insert, delete, replace, swap of neighbours) between two names, for the nearest known
// key of a mistyped one.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The known key a mistyped one most likely meant: the nearest, when it is near enough that
// the guess helps (a third of the name's letters at most, and at least two); else empty.
std::string_view NearestKey(std::string_view key) {
  // No known key is near a name this long; a file's odd line costs no large table.
  if (key.size() > 64) return {};
  const std::string lower = u_strings::ToLower(key);
  const size_t bound = std::max<size_t>(2, lower.size() / 3);
  std::string_view best;
  size_t best_d = bound + 1;
  for (const TKey& k : kKeys) {
    const size_t dist = Distance(lower, k.key);
    if (dist < best_d) {
      best_d = dist;
      best = k.key;
    }
  }
  return best;
}

// One note per unknown section (its keys are not listed again) and per unknown key of
// [vantad] or of the lines before the first header, naming the file and, for a key, the known
// key it probably meant; [nuvem_database] keys are device ids, checked when the rows are read.
void ReportUnknownNames(const qor::ini::File& file, const std::string& path,
                        std::vector<std::string>& notes) {
  for (const auto& item : file.Items()) {
    const bool known_section =
        item.section == "vantad" || item.section == "nuvem_database" || item.section == "default";
    if (item.key.empty()) {
      if (!known_section)
        notes.push_back(fmt::format("settings: unknown section [{}] at line {} of {}", item.section,
                                    item.line, path));
      continue;
    }
    if (item.section == "nuvem_database" || !known_section) continue;
    std::string note =
        fmt::format("settings: unknown key {} at line {} of {}", item.key, item.line, path);
    if (item.section == "default" && KnownKey(item.key)) {
      notes.push_back(note + " (the agent's keys go under [vantad])");
    } else if (!KnownKey(item.key)) {
      if (const std::string_view near = NearestKey(item.key); !near.empty())
        note += fmt::format("; did you mean {}?", near);
      notes.push_back(std::move(note));
    }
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
  // On failure the target is left as it was, so a caller that goes on has to look at the result
  // first.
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
                 {"pelto_proxy_hosts", &s.pelto_proxy_hosts, &d.pelto_proxy_hosts},
                 {"redis_sentinels", &s.redis_sentinels, &d.redis_sentinels}};
  for (const auto& [key, values, def] : lists) {
    for (const auto& v : *values) {
      if (!bad(v)) continue;
      report(key, v);
      *values = *def;
      break;
    }
  }
}

// Reads one row's value over its member; a value that cannot be used leaves the member as it
// was and adds a problem.
void ReadKey(const TKey& k, const std::string& v, TSettings& out,
             std::vector<std::string>& problems) {
  const auto fail = [&](std::string_view key, const std::string& what) {
    problems.push_back("[vantad] " + std::string(key) + ": " + what);
  };
  switch (k.kind) {
    case TKind::kText:
      Member<std::string>(out, k) = v;
      return;
    case TKind::kList:
      Member<std::vector<std::string>>(out, k) = u_strings::SplitTrim(v, ',');
      return;
    case TKind::kNumberList: {
      std::vector<int64_t> ids;
      for (const auto& item : u_strings::SplitTrim(v, ',')) {
        int64_t n = 0;
        if (!ParseInt(item, n)) return fail(k.key, "not a number: " + item);
        ids.push_back(n);
      }
      Member<std::vector<int64_t>>(out, k) = std::move(ids);
      return;
    }
    case TKind::kAddressList: {
      std::vector<std::string> addresses;
      for (const auto& item : u_strings::SplitTrim(v, ',')) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(item, ec);
        if (ec) return fail(k.key, "not an IPv4 or IPv6 address: " + item);
        addresses.push_back(item);
      }
      Member<std::vector<std::string>>(out, k) = std::move(addresses);
      return;
    }
    case TKind::kInt: {
      int64_t n = 0;
      if (!ParseInt(v, n) || n < k.min || n > k.max)
        return fail(k.key, k.max == INT64_MAX ? "not a number of at least " + std::to_string(k.min)
                                              : "not a number from " + std::to_string(k.min) +
                                                    " to " + std::to_string(k.max));
      Member<int64_t>(out, k) = n;
      return;
    }
    case TKind::kU16: {
      int64_t n = 0;
      if (!ParseInt(v, n) || n < k.min || n > k.max) return fail(k.key, "not a 16-bit number");
      Member<uint16_t>(out, k) = static_cast<uint16_t>(n);
      return;
    }
    case TKind::kBool: {
      const std::string_view b = u_strings::Trim(v);
      if (b != "true" && b != "false") return fail(k.key, "not true or false");
      Member<bool>(out, k) = b == "true";
      return;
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
  if (notes) ReportUnknownNames(*file, path, *notes);
  // Every problem is collected, and a key in trouble keeps its default, so that a host that
  // goes on with what it got (the library form) has the rest of the file.
  std::vector<std::string> problems;
  for (const TKey& k : kKeys)
    if (auto v = file->Get("vantad", k.key)) ReadKey(k, *v, out, problems);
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

std::vector<TSettingKey> SettingsKeys() {
  std::vector<TSettingKey> keys;
  for (const TKey& k : kKeys) keys.push_back({k.key, k.secret});
  return keys;
}

bool SameSetting(const TSettings& a, const TSettings& b, std::string_view key) {
  const TKey* k = FindKey(key);
  if (k == nullptr) return false;
  switch (k->kind) {
    case TKind::kText:
      return Member<std::string>(a, *k) == Member<std::string>(b, *k);
    case TKind::kList:
    case TKind::kAddressList:
      return Member<std::vector<std::string>>(a, *k) == Member<std::vector<std::string>>(b, *k);
    case TKind::kNumberList:
      return Member<std::vector<int64_t>>(a, *k) == Member<std::vector<int64_t>>(b, *k);
    case TKind::kInt:
      return Member<int64_t>(a, *k) == Member<int64_t>(b, *k);
    case TKind::kU16:
      return Member<uint16_t>(a, *k) == Member<uint16_t>(b, *k);
    case TKind::kBool:
      return Member<bool>(a, *k) == Member<bool>(b, *k);
  }
  return false;
}
