// Device routes: the device list, and the request for fresh scans. Reading the list is itself
// a request for fresh discovery, so every reader keeps discovery going on the serving instance.
#include "vantad/api/routes.h"
#include "vantad/base/log.h"
#include "vantad/vanta.h"

namespace {

namespace http = boost::beast::http;

void Serve(TVantad& agent, bool with_running, vhttp::Response& res) {
  auto bytes = agent.DeviceReplies.Reply(with_running);
  if (!bytes) {
    res.result(http::status::internal_server_error);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Erro ao codificar o JSON\n";
    return;
  }
  res.body().Share(std::move(bytes));
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
}

}  // namespace

void wsDevicesFound(TVantad& agent, const vhttp::Request&, vhttp::Response& res) {
  agent.DevScan.RequestScan(kScanDevices);
  Serve(agent, true, res);
}

void wsRefreshScan(TVantad& agent, const vhttp::Request&, vhttp::Response& res) {
  agent.DevScan.RequestScan(kScanDevices);
  vlog::Logf("Devices Refresh Scan");
  agent.DevScan.RequestScan(kScanAll);
  // The reply shows the list as it was before the requested scans.
  Serve(agent, false, res);
}
