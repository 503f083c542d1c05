// The agent's side of the local HTTP API: its start in a task of its own (the API layer serves
// it through the hook the start-up set, vantad/api/webserver.cpp), and the two places where the
// agent is a client of such a server on this machine: the probe for a serving instance of the
// same installation, and the fetch of one client's record for the library form. Both ask where
// the API listens (api_address).
#include <fmt/format.h>

#include <thread>

#include "vantad/base/log.h"
#include "vantad/net/http_get.h"
#include "vantad/vanta.h"

namespace {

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
  if (!layers_.serve_api) return;
  if (vhttp::Server* server = layers_.serve_api(*this)) ApiServer = server;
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
