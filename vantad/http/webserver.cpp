// The local HTTP API's start, and the two places where the agent is a client of such a server
// on this machine: the probe for a serving instance of the same installation, and the fetch
// of one client's record for the library form.
#include <fmt/format.h>

#include <thread>

#include "vantad/http_get.h"
#include "vantad/http/http_server.h"
#include "vantad/log.h"
#include "vantad/http/routes.h"
#include "vantad/sys.h"
#include "vantad/vanta.h"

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
  boost::system::error_code ec;
  if (Config.WebServerPort < 0 || Config.WebServerPort > 65535 ||
      !server->Listen("", static_cast<uint16_t>(Config.WebServerPort), ec)) {
    ApiBindFailed = true;  // reported by the operator's readiness only
    return;                // port taken: the rest of the agent keeps running
  }
  server->Start();
  ApiServer = server;
}

bool TVantad::Webserver_IsRunning() {
  uHttp h;
  h.ClienteId = 0;
  const std::string body =
      h.DoGet(fmt::format("http://127.0.0.1:{}/zebdevs/DevicesFound.QORT", Config.WebServerPort));
  if (body.empty()) return false;
  TQORDeviceScanResult r;
  qjson::Read(body, r);
  return r.Server_id == License.Get()->DevId;
}

std::string TVantad::GetClientConnectionInfo_String(int64_t clienteid) {
  vlog::Logf("Get config from http: {}", clienteid);
  uHttp h;
  h.ClienteId = clienteid;
  return h.DoGet("http://127.0.0.1:9101/zebdevs/DevicesConInfo.QORT");
}
