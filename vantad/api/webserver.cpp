// The local HTTP API's start, and the two places where the agent is a client of such a server
// on this machine: the probe for a serving instance of the same installation, and the fetch
// of one client's record for the library form. Both ask where the API listens (api_address).
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "vantad/api/routes.h"
#include "vantad/base/log.h"
#include "vantad/base/notify.h"
#include "vantad/base/sys.h"
#include "vantad/http/http_server.h"
#include "vantad/net/http_get.h"
#include "vantad/vanta.h"

namespace {

// A port held by another program is tried again this often, until it binds.
constexpr std::chrono::seconds kApiRetry{5};

// host[:port] of a URL reaching the API: loopback when it listens on every address.
std::string ApiUrlHost(const std::string& api_address, int64_t port) {
  std::string host = api_address;
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

}  // namespace

void TVantad::WebServer_Init() {
  std::thread([this] { handleRequests(); }).detach();
}

void TVantad::handleRequests() {
  // Router and server live for the process: the server is never stopped.
  auto* router = new vhttp::Router;
  RegisterRoutes(*router, *this);
  vlog::Logf("Iniciando webserver: {}", Config.WebServerPort);
  vhttp::Limits limits;
  limits.max_connections = static_cast<size_t>(Settings.api_max_connections);
  limits.header_timeout = std::chrono::milliseconds(Settings.api_header_timeout_ms);
  limits.idle_timeout = std::chrono::milliseconds(Settings.api_idle_timeout_ms);
  limits.request_timeout = std::chrono::milliseconds(Settings.api_request_timeout_ms);
  limits.max_per_address = static_cast<size_t>(Settings.api_max_connections_per_address);
  limits.trusted = vhttp::Addresses(Settings.api_trusted_addresses);
  limits.name = "api";
  auto* server = new vhttp::Server(*router, UsableCpus(), limits);
  if (Config.WebServerPort < 0 || Config.WebServerPort > 65535) {
    vlog::Logf("listen tcp {}: invalid port", Config.WebServerPort);
    ApiBindFailed = true;
    return;
  }
  // A port another program holds is said once (log, the service manager's status, /readyz)
  // and tried again until it is free: the rest of the agent keeps running meanwhile.
  const auto port = static_cast<uint16_t>(Config.WebServerPort);
  for (bool said = false;; std::this_thread::sleep_for(kApiRetry)) {
    boost::system::error_code ec;
    if (server->Listen(Settings.api_address, port, ec)) break;
    ApiBindFailed = true;
    if (!said) {
      said = true;
      vlog::Logf("API: cannot listen on :{}: {}; trying again every 5 s", port, ec.message());
      NotifyStatus(
          fmt::format("API: cannot listen on :{}: {}; trying again every 5 s", port, ec.message()));
    }
  }
  // Said before the first request can be answered, so whoever is answered finds it said.
  if (ApiBindFailed.exchange(false)) {
    vlog::Logf("API: listening on :{}", port);
    NotifyStatus("");
  }
  server->Start();
  ApiServer = server;
}

bool TVantad::Webserver_IsRunning() {
  uHttp h;
  h.ClienteId = 0;
  const std::string body =
      h.DoGet(fmt::format("http://{}/zebdevs/DevicesFound.QORT",
                          ApiUrlHost(Settings.api_address, Config.WebServerPort)));
  if (body.empty()) return false;
  TQORDeviceScanResult r;
  qjson::Read(body, r);
  return r.Server_id == License.Get()->DevId;
}

std::string TVantad::GetClientConnectionInfo_String(int64_t clienteid) {
  vlog::Logf("Get config from http: {}", clienteid);
  uHttp h;
  h.ClienteId = clienteid;
  // 9101, not Config.WebServerPort: this is how a host program of the library form asks the
  // agent serving on this machine, and 9101 is the port every program of the suite knows that
  // agent by. The caller's own configured port is the one its own listener would take, which
  // need not be the serving instance's (a library instance reads no command line, and keeps
  // 9101 anyway unless a configuration file of its own is accepted).
  return h.DoGet(
      fmt::format("http://{}/zebdevs/DevicesConInfo.QORT", ApiUrlHost(Settings.api_address, 9101)));
}
