// The operator listener (the `operator_address` setting), started by StartOperator: health,
// readiness and metrics, on a port of its own so that the API keeps exactly its routes (the
// status page and the clients add theirs). None of its answers touches the stores or the
// network: readiness and metrics read flags, counters and copies in memory, and both ask the
// file system whether the SQLite file can be written (no statement, and no wait for a save in
// progress).
#include "vantad/ops/operator.h"

#include <dirent.h>
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/http/http_server.h"
#include "vantad/http/router.h"
#include "vantad/listener_limits.h"
#include "vantad/ops/operator_clients.h"
#include "vantad/ops/status_page.h"
#include "vantad/vanta.h"

namespace {

namespace http = boost::beast::http;

// Connections one address may hold of the operator listener once it is half full: a page or
// two and a scraper are far fewer.
constexpr size_t kOperatorPerAddress = 8;

// Counts the names that do not begin with a dot, which leaves out "." and "..". A directory that
// cannot be opened counts as 0. For "/proc/self/fd" the descriptor opened for this very listing is
// counted too.
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

double ResidentBytes() {
  std::ifstream in("/proc/self/status");
  // The line reads like "VmRSS:   2048 kB": stod skips the blanks after the six characters of the
  // key and stops at the unit, so 2048 becomes 2097152 bytes. Without the file or the line the
  // result is 0.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  return 0;
}

// Why the agent is not ready, or empty text when it is.
std::string NotReady(TVantad& agent) {
  switch (agent.Role()) {
    case TVantad::kRoleUndecided:
      return "role not decided";
    case TVantad::kRoleClient:
      return "client role";
    default:
      break;
  }
  if (agent.ApiBindFailed) return "API port could not be bound";
  if (!agent.StoreOnAtStart()) return "store switched off at start";
  if (!agent.VantaConnections.store.SqliteWritable()) return "store not writable";
  bool any = false, fetched = false;
  agent.VantaConnections.Visit([&](const VantaConnectionInfoType& r) {
    any = true;
    fetched = fetched || !r.AgeOfData.IsZero();
  });
  if (!any || fetched) return {};
  return "no configuration fetched yet";
}

void Text(vhttp::Response& res, http::status status, const char* type, std::string body) {
  res.result(status);
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
}

// GET /metrics: the counters, and the gauges read at the request (the build, readiness and the
// stores' states among them, so that alert rules need nothing but this page).
void Metrics(TVantad& agent, vhttp::Response& res) {
  std::vector<vmetrics::Gauge> g = {
      {"vantad_devices", "Devices in the device list.", "",
       static_cast<double>(agent.DevScan.DeviceCount())},
      {"vantad_connection_records", "Clients in the connection table.", "",
       static_cast<double>(agent.VantaConnections.Size())},
      {"vantad_process_threads", "Threads of the process.", "",
       static_cast<double>(Entries("/proc/self/task"))},
      {"vantad_process_resident_memory_bytes", "Resident memory of the process.", "",
       ResidentBytes()},
      {"vantad_process_open_files", "Open file descriptors of the process.", "",
       static_cast<double>(Entries("/proc/self/fd"))},
  };
  g.push_back({"vantad_build_info", "The agent's version; always 1.",
               "version=\"" + vmetrics::LabelValue(VANTAD_VERSION) + "\"", 1});
  g.push_back({"vantad_ready", "1 while /readyz answers ready, else 0 (/readyz says why).", "",
               NotReady(agent).empty() ? 1.0 : 0.0});
  // The stores are used in the server role only: before it, or in the client role, a store is
  // neither up nor down, and its series is left out rather than raise a false alarm. Up is what
  // the status page shows as "on"; off since the start, not answering and not writable are 0.
  if (agent.Role() == TVantad::kRoleServer) {
    auto& store = agent.VantaConnections.store;
    for (const auto& [name, st] :
         {std::pair{"redis", store.RedisState()}, std::pair{"sqlite", store.SqliteState()}})
      g.push_back({"vantad_store_up", "1 while the store is on and took its last operation.",
                   fmt::format("store=\"{}\"", name), st.on && st.up ? 1.0 : 0.0});
  }
  const vlog::LineCounts lines = vlog::Counts();
  const char* lines_help = "Log lines copied into the log file, lost, or held back by a limiter.";
  for (const auto& [result, n] :
       {std::pair{"written", lines.written}, std::pair{"lost", lines.lost},
        std::pair{"suppressed", lines.suppressed}})
    g.push_back({"vantad_log_lines_total", lines_help, fmt::format("result=\"{}\"", result),
                 static_cast<double>(n), "counter"});
  Text(res, http::status::ok, "text/plain; version=0.0.4; charset=utf-8", vmetrics::Render(g));
}

// The listener's routes, in their order: health, readiness, metrics, the status page, the
// recent events, the clients.
vhttp::Router* OperatorRouter(TVantad& agent) {
  auto* router = new vhttp::Router;  // lives for the process, as the server does
  router->Add("/healthz", http::verb::get, [](const vhttp::Request&, vhttp::Response& res) {
    Text(res, http::status::ok, "text/plain; charset=utf-8", "ok\n");
  });
  router->Add("/readyz", http::verb::get, [&agent](const vhttp::Request&, vhttp::Response& res) {
    const std::string why = NotReady(agent);
    if (why.empty())
      Text(res, http::status::ok, "application/json", "{\"ready\":true}\n");
    else
      Text(res, http::status::service_unavailable, "application/json",
           "{\"ready\":false,\"reason\":\"" + why + "\"}\n");
  });
  router->Add("/metrics", http::verb::get,
              [&agent](const vhttp::Request&, vhttp::Response& res) { Metrics(agent, res); });
  RegisterStatusRoutes(*router, agent);
  // The last device change events, newest first (an empty array outside the server role).
  router->Add("/events", http::verb::get, [&agent](const vhttp::Request&, vhttp::Response& res) {
    Text(res, http::status::ok, "application/json", agent.EventBus.RecentJson() + "\n");
    res.set(http::field::cache_control, "no-store");
  });
  RegisterClientRoutes(*router, agent);
  return router;
}

// The operator_address setting taken apart: the host as written (an IPv6 literal in its
// brackets) and the port, -1 when it has none.
struct TListenAt {
  std::string host;
  int port = -1;
  bool has_port = false;
};

TListenAt ListenAt(const std::string& addr) {
  // The settings have checked the address: one port in 1-65535, or none.
  const u_strings::THostPort hp = u_strings::SplitHostPort(addr);
  TListenAt at;
  at.has_port = hp.has_port;
  at.host = hp.has_port ? addr.substr(0, addr.size() - hp.port.size() - 1) : addr;
  try {
    at.port = hp.has_port ? std::stoi(std::string(hp.port)) : -1;
  } catch (const std::exception&) {
    at.port = -1;
  }
  return at;
}

vhttp::Limits OperatorLimits(const TSettings& s) {
  return ListenerLimits(s, "operator", static_cast<size_t>(s.operator_max_connections),
                        kOperatorPerAddress);
}

// Only under its own names: a page whose DNS name was rebound to this machine must not read
// the clients' names and addresses (its own address of the connection, loopback and the
// configured names are the listener's).
vhttp::HostCheck OperatorHosts(const TSettings& s, const TListenAt& at) {
  vhttp::HostCheck hosts;
  hosts.allowed.names = s.operator_allowed_hosts;
  if (at.has_port && !at.host.empty()) hosts.allowed.names.push_back(at.host);
  hosts.refusal = "403 host not allowed: add it to operator_allowed_hosts\n";
  return hosts;
}

void ServeOperator(TVantad& agent) {
  vhttp::Router* router = OperatorRouter(agent);
  const std::string& addr = agent.Settings.operator_address;
  const TListenAt at = ListenAt(addr);
  auto* server = new vhttp::Server(*router, 1, OperatorLimits(agent.Settings),
                                   OperatorHosts(agent.Settings, at));
  boost::system::error_code ec;
  if (at.port < 0 || at.port > 65535 ||
      !server->Listen(at.host, static_cast<uint16_t>(at.port), ec)) {
    vlog::Logf("operator listener {}: {}", addr, ec ? ec.message() : "bad address");
    return;
  }
  server->Start();
}

}  // namespace

// Gives the status page the same reasons that /readyz answers with; NotReady itself is local to
// this file's unnamed namespace.
std::string OperatorNotReady(TVantad& agent) {
  return NotReady(agent);
}

namespace vops {

void StartOperator(TVantad& agent) {
  std::thread([&agent] { ServeOperator(agent); }).detach();
}

}  // namespace vops
