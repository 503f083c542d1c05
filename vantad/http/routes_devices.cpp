// Device routes: the device list, and the request for fresh scans. Reading the list is itself
// a request for fresh discovery, so every reader keeps discovery going on the serving instance.
#include "vantad/log.h"
#include "vantad/http/routes.h"
#include "vantad/vanta.h"

namespace {

namespace http = boost::beast::http;

TQORDeviceScanResult ScanResult(TVantad& agent) {
  TQORDeviceScanResult r;
  r.Server_clienteid = agent.License.ClienteId;
  r.Server_gid = agent.License.IdShowStr;
  r.Server_id = agent.License.DevId;
  r.Host = agent.Host;
  r.Devices = agent.DevScan.CopyDevices();
  r.DevCount = r.Devices ? static_cast<int64_t>(r.Devices->size()) : 0;
  return r;
}

void Encode(const TQORDeviceScanResult& r, vhttp::Response& res) {
  std::string& body = res.body();
  body.clear();
  if (!qjson::Write(body, r)) {
    res.result(http::status::internal_server_error);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    body = "Erro ao codificar o JSON\n";
    return;
  }
  body += '\n';
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
}

}  // namespace

void wsDevicesFound(TVantad& agent, const vhttp::Request&, vhttp::Response& res) {
  agent.DevScan.ScanDevicesNow = true;
  TQORDeviceScanResult r = ScanResult(agent);
  r.Scan_udp_running = agent.DevScan.Scan_udp_running;
  r.Scan_icmp_running = agent.DevScan.Scan_icmp_running;
  r.Scan_Onvif_running = agent.DevScan.ScanOnvif_Running;
  r.Scan_arp_running = agent.DevScan.Scan_arp_running;
  Encode(r, res);
}

void wsRefreshScan(TVantad& agent, const vhttp::Request&, vhttp::Response& res) {
  agent.DevScan.ScanDevicesNow = true;
  vlog::Logf("Devices Refresh Scan");
  agent.DevScan.ScanDevicesNow = true;
  agent.DevScan.ScanOnvifNow = true;
  agent.DevScan.Scan_arp_Now = true;
  // The reply shows the list as it was before the requested scans.
  Encode(ScanResult(agent), res);
}
