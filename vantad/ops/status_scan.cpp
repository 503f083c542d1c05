// The scan scope and the discovery listener for the status view, read when asked: the interface
// list is one netlink dump of the kernel, no network and no store.
#include "vantad/ops/status_scan.h"

#include <string>

#include "vantad/scan/scan_scope.h"
#include "vantad/vanta.h"

namespace json = boost::json;

namespace {

json::value AddressOf(const TInterface& itf) {
  if (itf.v4.empty()) return nullptr;
  return json::value(WithPrefix(itf.v4.front()));
}

}  // namespace

json::object ScanFacts(TVantad& agent) {
  const TScanSettings& settings = agent.DevScan.ScanSettings();
  json::object o;
  o["rule"] = scanscope::ByTheSettings(settings) ? "settings" : "name rule";
  json::array scanned, left_out;
  std::vector<scanscope::TEntry> scope;
  std::string err;
  if (agent.DevScan.ScanScope(scope, &err)) {
    for (const auto& e : scope) {
      json::object i;
      i["name"] = e.itf.name;
      i["address"] = AddressOf(e.itf);
      if (e.Scanned()) {
        scanned.emplace_back(std::move(i));
      } else {
        i["reason"] = scanscope::LeftOutText(e.why);
        left_out.emplace_back(std::move(i));
      }
    }
    o["error"] = nullptr;
  } else {
    o["error"] = err;
  }
  o["scanned"] = std::move(scanned);
  o["left_out"] = std::move(left_out);
  // The command line's word: the ONVIF passes use that interface alone.
  if (settings.onvif_interface.empty())
    o["onvif_interface"] = nullptr;
  else
    o["onvif_interface"] = settings.onvif_interface;
  const QORDevScan::TListenerState l = agent.DevScan.ListenerState();
  json::object d;
  d["state"] = !l.started ? "not started" : l.bound ? "bound" : "not bound";
  if (l.error.empty())
    d["error"] = nullptr;
  else
    d["error"] = l.error;
  o["discovery"] = std::move(d);
  return o;
}
