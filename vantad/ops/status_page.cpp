// The operator's status page: the routes of the HTML page (whose inline style and script live in
// status_page.html, .css and .js beside this file, embedded at build time, so that it needs
// nothing but this listener), the JSON view it polls, and the scan request it posts. The JSON
// is built from the same copies of the device list and the connection table that the API's
// routes read, so the page never shows anything the API would not; texts reach the page only
// as JSON strings, which the script puts in with textContent. The device list comes a page at
// a time (?offset= and ?limit=, as the clients' list): a poll every few seconds of a list of
// thousands would otherwise copy and send all of it each time.
#include "vantad/ops/status_page.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_device.h"
#include "qorlibs/vtime.h"
#include "vantad/http/query.h"
#include "vantad/ops/operator_clients.h"
#include "vantad/vanta.h"

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// A browser tab on another site can post to this listener (it usually sits on 127.0.0.1), but
// it cannot add a header of its own without a preflight this listener never answers. The page
// sends this header; a scan request without it is refused.
constexpr char kScanHeader[] = "X-Vantad-Scan";

// Only this page's own inline script and style may run, and it may talk only to this listener:
// whatever a device puts in its name cannot load or send anything elsewhere.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Every time the page shows is in the agent's local zone, with its offset, whatever zone the
// time was taken in (a sighting's time may carry UTC).
std::string Rfc3339(const qor::TTime& t) {
  std::string s;
  if (t.IsZero()) return s;
  const int64_t ns = t.UnixNano();
  qor::AppendRFC3339Nano(s, qor::TTime::FromUnixNano(ns, qor::LocalOffsetAt(ns / 1000000000)));
  return s;
}

json::value LocalMs(int64_t unix_ms) {
  if (unix_ms == 0) return nullptr;
  return json::string(Rfc3339(qor::TTime::FromUnixNano(unix_ms * 1000000, 0)));
}

// What the scheduler's scans have done so far: an empty device list after a scan ended is
// "none seen", not "no scan yet".
json::object Scans(TVantad& agent) {
  const QORDevScan::TScanEnds ends = agent.DevScan.ScanEnds();
  json::object o;
  o["arp_running"] = agent.DevScan.Scan_arp_running.load();
  o["arp_ended"] = LocalMs(ends.arp_ms);
  o["arp_scans"] = ends.arp_scans;
  o["icmp_running"] = agent.DevScan.Scan_icmp_running.load();
  o["onvif_running"] = agent.DevScan.ScanOnvif_Running.load();
  o["onvif_ended"] = LocalMs(ends.onvif_ms);
  return o;
}

// Milliseconds since 1970, for sorting: the texts may carry different zone offsets.
json::value Millis(const qor::TTime& t) {
  // Null, not 0, marks a time that was not set: the page's sort treats null as minus infinity, so
  // such rows come first going up and last going down, and two of them compare as equal.
  if (t.IsZero()) return nullptr;
  // Integer division drops what is below a millisecond: 1234567890 ns gives 1234. The smaller unit
  // also keeps the number exact in the browser, where whole numbers are exact up to 2^53, about
  // 9.0e15, while a present-day count of nanoseconds since 1970 is above 1.6e18.
  return t.UnixNano() / 1000000;
}

// Turns the role number into the word that the page prints as it is. A value that is neither the
// client nor the server role, kRoleUndecided among them, reads "undecided", so a role added later
// would show that way until it gets a case here.
const char* RoleName(int role) {
  switch (role) {
    case TVantad::kRoleClient:
      return "client";
    case TVantad::kRoleServer:
      return "server";
    default:
      return "undecided";
  }
}

// Makes one row of the device table. The keys are a contract with the script in kPage:
// renderDevices reads the fields by name, and a column's data-key attribute names the field it
// sorts by. Renaming a key here and not there leaves a blank column, with no error to point at it.
json::object Device(const QORDeviceScanType& d) {
  // One device can be seen in several ways, so this is a list, filled in a fixed order. With the
  // broadcast and ARP flags set it holds those two words, which the page joins to "broadcast, ARP"
  // for the cell and for sorting. With no flag set the list is empty and the cell blank.
  json::array seen;
  if (d.FromBroadcast) seen.emplace_back("broadcast");
  if (d.Icmp) seen.emplace_back("ICMP");
  if (d.Arp) seen.emplace_back("ARP");
  if (d.Onvif) seen.emplace_back("ONVIF");
  json::object o;
  // The page sorts this column by the numeric value of an IPv4 address, so one that ends in .9
  // comes before its neighbour that ends in .10. Any text that is not four groups of digits is
  // kept as well and sorts after the IPv4 ones when going up.
  o["ip"] = d.Ip;
  o["mac"] = d.Mac;
  o["vendor"] = d.Mac_info;
  o["seen_by"] = std::move(seen);
  // Passed on raw, whatever characters the device put in it: json::serialize escapes quotes,
  // backslashes and control characters. Escaping it here as well would make the escapes themselves
  // show on the page.
  o["onvif_name"] = d.OnvifDev.Name;
  o["id_show"] = d.IdShowStr;
  o["banner"] = d.Banner;
  // Each time goes out twice, as text for the cell and as a number that the column sorts by.
  // Sorting the texts would go wrong between zone offsets: 10:00 at +02:00 is an hour earlier than
  // 09:00 at +00:00, yet comes after it as text.
  o["first_seen"] = Rfc3339(d.Dt);
  o["first_seen_ms"] = Millis(d.Dt);
  o["last_seen"] = Rfc3339(d.LastSeen);
  o["last_seen_ms"] = Millis(d.LastSeen);
  return o;
}

// Devices of one status answer, unless the query asks for another number.
constexpr size_t kDefaultDeviceLimit = 500;
constexpr size_t kMaxDeviceLimit = 5000;

std::string StatusJson(TVantad& agent, std::string_view target) {
  const size_t offset = vhttp::QueryCount(target, "offset", 0, SIZE_MAX);
  const size_t limit = vhttp::QueryCount(target, "limit", kDefaultDeviceLimit, kMaxDeviceLimit);
  json::object identity;
  const auto me = agent.License.Get();
  identity["client_id"] = me->ClienteId;
  identity["client_name"] = me->ClienteNome;
  identity["dev_id"] = me->DevId;
  identity["id_show"] = me->IdShowStr;

  json::object pending;
  pending["devices"] = agent.DevScan.ScanRequested(kScanDevices);
  pending["onvif"] = agent.DevScan.ScanRequested(kScanOnvif);
  pending["arp"] = agent.DevScan.ScanRequested(kScanArp);

  json::object o;
  o["identity"] = std::move(identity);
  o["role"] = RoleName(agent.Role());
  o["scan_requested"] = std::move(pending);
  o["scans"] = Scans(agent);
  // The agent's clock: the page's "updated" time, in the zone of every other time it shows.
  o["now"] = Rfc3339(qor::TTime::Now());
  // No device list yet (the scanner has not produced one) stays distinct from an empty list.
  // One page of it, in the list's order (of first sighting), with the whole list's size.
  size_t total = 0;
  if (const auto devices = agent.DevScan.CopyDevicesPage(offset, limit, &total)) {
    json::array list;
    list.reserve(devices->size());
    for (const auto& d : *devices) list.emplace_back(Device(d));
    o["devices"] = std::move(list);
  } else {
    o["devices"] = nullptr;
  }
  o["devices_total"] = total;
  o["devices_offset"] = offset;
  // The clients themselves come page by page from /clients: with thousands of them, a poll
  // every few seconds carries only the counts.
  o["agent"] = AgentFacts(agent);
  o["summary"] = ClientSummary(agent);
  return json::serialize(o) + "\n";
}

// Sets what the page, the JSON view and the answers to a scan request have in common. "no-store"
// matters most for the view: a cached copy would look live under a fresh "updated" time. "nosniff"
// holds the browser to the declared type, so that JSON carrying device texts is not taken for
// HTML. The body comes by value and is moved on, so a temporary from the caller is not copied
// again. A handler that needs further headers adds them itself.
void Common(vhttp::Response& res, http::status status, const char* type, std::string body) {
  res.result(status);
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

}  // namespace

void RegisterStatusRoutes(vhttp::Router& router, TVantad& agent) {
  router.Add("/", http::verb::get, [](const vhttp::Request&, vhttp::Response& res) {
    Common(res, http::status::ok, "text/html; charset=utf-8", std::string(StatusPageHtml()));
    res.set("Content-Security-Policy", kPolicy);
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
  });
  // Browsers ask for an icon on every page; an empty answer keeps that out of the error logs.
  router.Add("/favicon.ico", http::verb::get, [](const vhttp::Request&, vhttp::Response& res) {
    res.result(http::status::no_content);
    res.set(http::field::cache_control, "max-age=86400");
  });
  router.Add("/status.json", http::verb::get,
             [&agent](const vhttp::Request& req, vhttp::Response& res) {
               const std::string_view target(req.target().data(), req.target().size());
               Common(res, http::status::ok, "application/json", StatusJson(agent, target));
             });
  router.Add("/scan", http::verb::post, [&agent](const vhttp::Request& req, vhttp::Response& res) {
    if (req.find(kScanHeader) == req.end()) {
      Common(res, http::status::forbidden, "application/json",
             "{\"error\":\"the X-Vantad-Scan header is required\"}\n");
      return;
    }
    // The same three requests as the API's refresh route; the scanner picks them up on its
    // next turn, so the answer only says they were made.
    agent.DevScan.RequestScan(kScanAll);
    Common(res, http::status::accepted, "application/json",
           "{\"requested\":[\"devices\",\"onvif\",\"arp\"],\"message\":\"scan requested\"}\n");
  });
}
