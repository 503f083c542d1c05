// The operator's status page: the HTML page itself (inline style and script, so that it needs
// nothing but this listener), the JSON view it polls, and the scan request it posts. The JSON
// is built from the same copies of the device list and the connection table that the API's
// routes read, so the page never shows anything the API would not; texts reach the page only
// as JSON strings, which the script puts in with textContent. The device list comes a page at
// a time (?offset= and ?limit=, as the clients' list): a poll every few seconds of a list of
// thousands would otherwise copy and send all of it each time.
#include "vantad/ops/status_page.h"

#include "vantad/ops/operator_clients.h"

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

std::string Rfc3339(const qor::TTime& t) {
  std::string s;
  if (!t.IsZero()) qor::AppendRFC3339Nano(s, t);
  return s;
}

// Milliseconds since 1970, for sorting: the texts may carry different zone offsets.
json::value Millis(const qor::TTime& t) {
  if (t.IsZero()) return nullptr;
  return t.UnixNano() / 1000000;
}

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

json::object Device(const QORDeviceScanType& d) {
  json::array seen;
  if (d.FromBroadcast) seen.emplace_back("broadcast");
  if (d.Icmp) seen.emplace_back("ICMP");
  if (d.Arp) seen.emplace_back("ARP");
  if (d.Onvif) seen.emplace_back("ONVIF");
  json::object o;
  o["ip"] = d.Ip;
  o["mac"] = d.Mac;
  o["vendor"] = d.Mac_info;
  o["seen_by"] = std::move(seen);
  o["onvif_name"] = d.OnvifDev.Name;
  o["id_show"] = d.IdShowStr;
  o["banner"] = d.Banner;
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
  const size_t limit =
      vhttp::QueryCount(target, "limit", kDefaultDeviceLimit, kMaxDeviceLimit);
  json::object identity;
  const auto me = agent.License.Get();
  identity["client_id"] = me->ClienteId;
  identity["client_name"] = me->ClienteNome;
  identity["dev_id"] = me->DevId;
  identity["id_show"] = me->IdShowStr;

  json::object pending;
  pending["devices"] = agent.DevScan.ScanDevicesNow.load();
  pending["onvif"] = agent.DevScan.ScanOnvifNow.load();
  pending["arp"] = agent.DevScan.Scan_arp_Now.load();

  json::object o;
  o["identity"] = std::move(identity);
  o["role"] = RoleName(agent.Role.load());
  o["scan_requested"] = std::move(pending);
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

void Common(vhttp::Response& res, http::status status, const char* type, std::string body) {
  res.result(status);
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

constexpr char kPage[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vantad status</title>
<style>
:root { --fg: #1d232a; --muted: #6b7580; --line: #d8dde3; --head: #eef1f4; --ok: #1c7c3a;
        --bad: #b3261e; --idle: #8a9199; }
* { box-sizing: border-box; }
body { margin: 0; padding: 1rem 1.5rem; font: 14px/1.4 system-ui, sans-serif; color: var(--fg); }
h1 { font-size: 1.4rem; margin: 0 0 .5rem; }
h2 { font-size: 1.1rem; margin: 1.5rem 0 .5rem; }
dl { display: grid; grid-template-columns: max-content auto; gap: .15rem 1rem; margin: 0; }
dt { color: var(--muted); }
dd { margin: 0; font-weight: 600; }
.bar { margin-top: .75rem; display: flex; gap: 1rem; align-items: center; flex-wrap: wrap; }
button { font: inherit; padding: .3rem .9rem; cursor: pointer; }
#updated { color: var(--muted); }
#updated.stale { color: var(--bad); font-weight: 600; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid var(--line); padding: .25rem .5rem; text-align: left;
         vertical-align: top; }
th { background: var(--head); white-space: nowrap; }
#devices th { cursor: pointer; user-select: none; }
#devices th[aria-sort="ascending"]::after { content: " \25B2"; }
#devices th[aria-sort="descending"]::after { content: " \25BC"; }
td.mono { font-family: ui-monospace, monospace; }
td.empty { color: var(--muted); text-align: center; font-style: italic; }
.r0 { color: #fff; background: var(--ok); }
.r1 { color: #fff; background: var(--bad); }
.r3 { color: #fff; background: var(--idle); }
#facts { margin-top: .5rem; }
/* Clients: the summary, the paged list and one client's account. */
#summary { margin: 0 0 .5rem; color: var(--muted); }
#summary b { color: var(--fg); }
.tools { display: flex; gap: .75rem; align-items: center; margin-bottom: .5rem; flex-wrap: wrap; }
.tools input { font: inherit; padding: .25rem .5rem; min-width: 16rem; }
#records tbody tr[data-client] { cursor: pointer; }
#records tbody tr[data-client]:hover, #records tbody tr.open { background: var(--head); }
td.untested { color: var(--muted); font-style: italic; }
#client-view { border: 1px solid var(--line); padding: .5rem 1rem 1rem; margin-top: 1rem; }
#client-view h3 { font-size: 1rem; margin: 1rem 0 .25rem; }
.race-facts { color: var(--muted); margin: 0 0 .25rem; }
.timeline td.bar { width: 40%; padding: .25rem; }
.timeline .span { height: .8rem; background: var(--idle); min-width: 2px; }
.timeline tr.winner { font-weight: 600; }
.timeline tr.winner .span { background: var(--ok); }
.timeline tr.lost .span { background: var(--bad); }
</style>
</head>
<body>
<h1>vantad</h1>
<dl id="identity">
  <dt>Client</dt><dd id="id-client"></dd>
  <dt>Client name</dt><dd id="id-name"></dd>
  <dt>Device</dt><dd id="id-dev"></dd>
  <dt>Shown id</dt><dd id="id-show"></dd>
  <dt>Role</dt><dd id="role"></dd>
</dl>
<dl id="facts">
  <dt>Version</dt><dd id="fact-version"></dd>
  <dt>Uptime</dt><dd id="fact-uptime"></dd>
  <dt>Readiness</dt><dd id="fact-ready"></dd>
  <dt>Redis</dt><dd id="fact-redis"></dd>
  <dt>SQLite</dt><dd id="fact-sqlite"></dd>
  <dt>Last fetch error</dt><dd id="fact-fetch-error"></dd>
  <dt>Warnings</dt><dd id="fact-warnings"></dd>
</dl>
<div class="bar">
  <button id="scan" type="button">Scan now</button>
  <span id="scan-result" role="status"></span>
  <span id="updated">loading&hellip;</span>
</div>
<h2>Devices <span id="dev-count"></span></h2>
<div class="tools">
  <button id="dev-page-prev" type="button">&larr; previous</button>
  <span id="dev-page-info"></span>
  <button id="dev-page-next" type="button">next &rarr;</button>
</div>
<table id="devices">
<thead><tr>
  <th data-key="ip" data-kind="ip" tabindex="0">Address</th>
  <th data-key="mac" tabindex="0">MAC</th>
  <th data-key="vendor" tabindex="0">Vendor</th>
  <th data-key="seen_by" tabindex="0">Seen by</th>
  <th data-key="onvif_name" tabindex="0">ONVIF name</th>
  <th data-key="first_seen_ms" data-kind="num" tabindex="0">First seen</th>
  <th data-key="last_seen_ms" data-kind="num" tabindex="0">Last seen</th>
</tr></thead>
<tbody></tbody>
</table>
<h2>Device events <span id="ev-count"></span></h2>
<table id="events">
<thead><tr>
  <th>Time</th><th>Event</th><th>Address</th><th>MAC</th><th>Previous MAC</th><th>Vendor</th>
  <th>Name</th><th>Seen by</th>
</tr></thead>
<tbody></tbody>
</table>
<h2>Clients <span id="rec-count"></span></h2>
<p id="summary"></p>
<div class="tools">
  <input id="client-filter" type="search" placeholder="filter by client id or name"
         aria-label="filter by client id or name">
  <button id="page-prev" type="button">&larr; previous</button>
  <span id="page-info"></span>
  <button id="page-next" type="button">next &rarr;</button>
</div>
<table id="records">
<thead><tr>
  <th>Client</th><th>Name</th><th>Type</th><th>Web server</th><th>Web via</th>
  <th>Video server</th><th>Video via</th><th>Refresh</th><th>Age of record</th>
</tr></thead>
<tbody></tbody>
</table>
<section id="client-view" hidden>
  <h2>Client <span id="cv-id"></span> <span id="cv-name"></span>
    <button id="cv-close" type="button">close</button></h2>
  <dl id="cv-refresh">
    <dt>Refresh started</dt><dd id="cv-started"></dd>
    <dt>Finished</dt><dd id="cv-finished"></dd>
    <dt>Endpoint</dt><dd id="cv-endpoint"></dd>
    <dt>Accepted</dt><dd id="cv-accepted"></dd>
    <dt>Errors</dt><dd id="cv-errors"></dd>
  </dl>
  <div id="cv-races"></div>
</section>
<script>
"use strict";
(function () {
  const REFRESH_MS = 3000;
  const RESULTS = { 0: "reached", 1: "failed", 3: "not tested" };
  let devices = [];
  // The device list a page at a time, in the agent's order; a header sorts the page shown.
  const DEV_PAGE = 100;
  let devOffset = 0, devTotal = 0;
  let sortKey = "ip", sortKind = "ip", sortDir = 1;

  function $(id) { return document.getElementById(id); }
  function text(id, value) { $(id).textContent = value === undefined || value === null ? "" : String(value); }
  function cell(row, value, cls) {
    const td = document.createElement("td");
    td.textContent = value === undefined || value === null ? "" : String(value);
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }
  function emptyRow(body, columns, message) {
    const tr = document.createElement("tr");
    const td = cell(tr, message, "empty");
    td.colSpan = columns;
    body.appendChild(tr);
  }
  // IPv4 addresses sort by their numbers; anything else after them, as text.
  function ipKey(ip) {
    const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(ip || "");
    if (!m) return [1, String(ip || "")];
    return [0, ((+m[1] * 256 + +m[2]) * 256 + +m[3]) * 256 + +m[4]];
  }
  function compare(a, b) {
    let r = 0;
    if (sortKind === "ip") {
      const x = ipKey(a.ip), y = ipKey(b.ip);
      r = x[0] - y[0] || (x[0] === 0 ? x[1] - y[1] : x[1].localeCompare(y[1]));
    } else if (sortKind === "num") {
      const x = a[sortKey], y = b[sortKey];
      // Never seen sorts first going up, last going down.
      r = (x === null ? -Infinity : x) - (y === null ? -Infinity : y);
      if (Number.isNaN(r)) r = 0;
    } else {
      const x = Array.isArray(a[sortKey]) ? a[sortKey].join(", ") : String(a[sortKey] || "");
      const y = Array.isArray(b[sortKey]) ? b[sortKey].join(", ") : String(b[sortKey] || "");
      r = x.localeCompare(y);
    }
    return r * sortDir;
  }
  function renderDevices() {
    const body = $("devices").tBodies[0];
    body.replaceChildren();
    document.querySelectorAll("#devices th").forEach(function (th) {
      if (th.dataset.key === sortKey)
        th.setAttribute("aria-sort", sortDir > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    });
    const shown = devices === null ? 0 : devices.length;
    text("dev-page-info", shown === 0 ? "" : (devOffset + 1) + "\u2013" + (devOffset + shown) + " of " + devTotal);
    $("dev-page-prev").disabled = devOffset === 0;
    $("dev-page-next").disabled = devOffset + DEV_PAGE >= devTotal;
    if (devices === null) { emptyRow(body, 7, "No device list yet: the first scan has not finished."); text("dev-count", ""); return; }
    text("dev-count", "(" + devTotal + ")");
    if (devices.length === 0) { emptyRow(body, 7, devTotal > 0 ? "No devices on this page." : "No devices seen."); return; }
    devices.slice().sort(compare).forEach(function (d) {
      const tr = document.createElement("tr");
      cell(tr, d.ip, "mono");
      cell(tr, d.mac, "mono");
      cell(tr, d.vendor);
      cell(tr, (d.seen_by || []).join(", "));
      cell(tr, d.onvif_name);
      cell(tr, d.first_seen, "mono");
      cell(tr, d.last_seen, "mono");
      body.appendChild(tr);
    });
  }
  function age(seconds) {
    if (seconds === null || seconds === undefined) return "never fetched";
    if (seconds < 120) return seconds + " s";
    if (seconds < 7200) return Math.floor(seconds / 60) + " min";
    if (seconds < 172800) return Math.floor(seconds / 3600) + " h";
    return Math.floor(seconds / 86400) + " d";
  }
  // ---- clients: one page of the list, its filter, and the account of the open client ----
  const PAGE = 100;
  let pageOffset = 0, clientFilter = "", openClient = null;
  const VIA = { direct: "direct", vpn: "VPN", relay: "relay", cloud: "cloud" };
  function viaCell(tr, via) {
    if (via === null || via === undefined) cell(tr, "not tested", "untested");
    else cell(tr, VIA[via] || via);
  }
  function renderSummary(sum) {
    const p = $("summary");
    p.replaceChildren();
    if (!sum) return;
    const parts = [["total", "clients"], ["direct", "direct"], ["vpn", "VPN"], ["relay", "relay"],
                   ["cloud", "cloud"], ["not_reached", "not reached"], ["not_tested", "not tested"]];
    parts.forEach(function (k, i) {
      const b = document.createElement("b");
      b.textContent = String(sum[k[0]] || 0);
      b.dataset.state = k[0];
      if (i > 0) p.appendChild(document.createTextNode(i === 1 ? ": " : ", "));
      p.appendChild(b);
      p.appendChild(document.createTextNode(" " + k[1]));
    });
  }
  function renderClients(list, total) {
    const body = $("records").tBodies[0];
    body.replaceChildren();
    text("rec-count", "(" + total + ")");
    const last = Math.min(pageOffset + list.length, total);
    text("page-info", total === 0 ? "" : (pageOffset + 1) + "\u2013" + last + " of " + total);
    $("page-prev").disabled = pageOffset === 0;
    $("page-next").disabled = pageOffset + PAGE >= total;
    if (list.length === 0) { emptyRow(body, 9, clientFilter ? "No client matches." : "No connection records."); return; }
    list.forEach(function (c) {
      const tr = document.createElement("tr");
      tr.dataset.client = String(c.clienteid);
      tr.tabIndex = 0;
      if (String(c.clienteid) === openClient) tr.className = "open";
      cell(tr, c.clienteid, "mono");
      cell(tr, c.nome);
      cell(tr, c.servertype);
      cell(tr, c.web.address, "mono");
      viaCell(tr, c.web.via);
      cell(tr, c.video.address, "mono");
      viaCell(tr, c.video.via);
      cell(tr, c.refresh === null ? "none yet" : c.refresh.replace("_", " "));
      cell(tr, age(c.age_s));
      body.appendChild(tr);
    });
  }
  function loadClients() {
    const q = "/clients?offset=" + pageOffset + "&limit=" + PAGE +
              (clientFilter ? "&q=" + encodeURIComponent(clientFilter) : "");
    return fetch(q, { cache: "no-store" })
      .then(function (r) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        const total = parseInt(r.headers.get("X-Total-Count") || "0", 10);
        return r.json().then(function (list) { renderClients(list, total); });
      });
  }
  function ms(v) { return v === null || v === undefined ? "" : v + " ms"; }
  function renderRace(name, race) {
    const box = document.createElement("div");
    box.className = "race";
    box.dataset.race = name;
    const h = document.createElement("h3");
    h.textContent = { web: "Web server race", video: "Video server race", cloud: "Cloud host race" }[name];
    box.appendChild(h);
    const facts = document.createElement("p");
    facts.className = "race-facts";
    facts.textContent = "started " + (race.started || "") + ", decided " + (race.decided || "not yet") +
      "; winner: " + (race.winner ? race.winner.kind + " " + race.winner.address : "none") +
      (race.why ? " (" + race.why.replace("_", " ") + ")" : "");
    box.appendChild(facts);
    const table = document.createElement("table");
    table.className = "timeline";
    const head = document.createElement("tr");
    ["Kind", "Address", "Result", "Start", "Duration", "Detail", "Timeline"].forEach(function (t) {
      const th = document.createElement("th");
      th.textContent = t;
      head.appendChild(th);
    });
    const thead = document.createElement("thead");
    thead.appendChild(head);
    table.appendChild(thead);
    const tbody = document.createElement("tbody");
    const rows = race.candidates.filter(function (c) { return c.more === undefined; });
    // The winner's row: its passing probe, else (a candidate taken by rule) its first row.
    let winIdx = -1;
    const same = function (c) {
      return race.winner && c.more === undefined && c.kind === race.winner.kind &&
             c.address === race.winner.address;
    };
    race.candidates.forEach(function (c, i) { if (winIdx < 0 && same(c) && c.result === "ok") winIdx = i; });
    race.candidates.forEach(function (c, i) { if (winIdx < 0 && same(c)) winIdx = i; });
    let end = 1;
    rows.forEach(function (c) { end = Math.max(end, c.start_ms + c.duration_ms); });
    // The timeline in the order the candidates started; "more" ends the VPN entries shown.
    const order = race.candidates.map(function (c, i) { return [c, i]; }).sort(function (a, b) {
      const x = a[0].more === undefined ? a[0].start_ms : Infinity;
      const y = b[0].more === undefined ? b[0].start_ms : Infinity;
      return x - y || a[1] - b[1];
    });
    order.forEach(function (pair) {
      const c = pair[0];
      const tr = document.createElement("tr");
      tr.dataset.kind = c.kind;
      if (c.more !== undefined) {
        tr.className = "more";
        cell(tr, c.kind);
        const td = cell(tr, "\u2026 and " + c.more + " more VPN addresses, not shown");
        td.colSpan = 6;
        tbody.appendChild(tr);
        return;
      }
      tr.dataset.result = c.result;
      if (pair[1] === winIdx) tr.className = "winner";
      else if (c.result !== "ok" && c.result !== "not_started" && c.result !== "skipped") tr.className = "lost";
      cell(tr, (tr.className === "winner" ? "\u2605 " : "") + c.kind);
      cell(tr, c.address, "mono");
      cell(tr, c.result.replace("_", " "));
      cell(tr, ms(c.start_ms), "mono");
      cell(tr, ms(c.duration_ms), "mono");
      cell(tr, c.detail);
      const bar = cell(tr, "", "bar");
      if (c.result !== "not_started" && c.result !== "skipped") {
        const span = document.createElement("div");
        span.className = "span";
        span.style.marginLeft = (100 * c.start_ms / end).toFixed(1) + "%";
        span.style.width = (100 * c.duration_ms / end).toFixed(1) + "%";
        bar.appendChild(span);
      }
      tbody.appendChild(tr);
    });
    table.appendChild(tbody);
    box.appendChild(table);
    return box;
  }
  function renderAccount(a) {
    text("cv-id", a.clienteid);
    const r = a.refresh;
    text("cv-started", r ? r.started : "no refresh yet");
    text("cv-finished", r ? (r.finished || "running") : "");
    text("cv-endpoint", r ? r.endpoint : "");
    text("cv-accepted", r ? (r.accepted ? "yes" : "no") : "");
    const errs = $("cv-errors");
    errs.replaceChildren();
    if (r) r.errors.forEach(function (e) {
      const d = document.createElement("div");
      d.textContent = e;
      errs.appendChild(d);
    });
    const races = $("cv-races");
    races.replaceChildren();
    let any = false;
    ["web", "video", "cloud"].forEach(function (k) {
      if (!a.races || !a.races[k]) return;
      any = true;
      races.appendChild(renderRace(k, a.races[k]));
    });
    if (!any) {
      const p = document.createElement("p");
      p.className = "race-facts";
      p.textContent = "No race has run for this client yet.";
      races.appendChild(p);
    }
  }
  function loadAccount() {
    if (openClient === null) return Promise.resolve();
    const id = openClient;
    return fetch("/clients/" + encodeURIComponent(id), { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (a) { if (openClient === id) renderAccount(a); });
  }
  function openAccount(id, name) {
    openClient = id;
    text("cv-name", name);
    $("client-view").hidden = false;
    $("client-view").scrollIntoView({ block: "nearest" });
    document.querySelectorAll("#records tbody tr[data-client]").forEach(function (tr) {
      tr.className = tr.dataset.client === id ? "open" : "";
    });
    loadAccount().catch(function (e) { text("cv-started", "not available: " + e.message); });
  }
  function renderFacts(f) {
    if (!f) return;
    text("fact-version", f.version);
    text("fact-uptime", age(f.uptime_s));
    text("fact-ready", f.ready ? "ready" : "not ready: " + f.ready_reason);
    text("fact-redis", f.redis + (f.redis_reason ? ": " + f.redis_reason : ""));
    text("fact-sqlite", f.sqlite + (f.sqlite_reason ? ": " + f.sqlite_reason : ""));
    const e = f.last_fetch_error;
    text("fact-fetch-error", e ? e.at + " (client " + e.clienteid + "): " + e.error : "none");
    text("fact-warnings", f.warnings && f.warnings.length ? f.warnings.join("; ") : "none");
  }
  function render(st) {
    text("id-client", st.identity.client_id);
    text("id-name", st.identity.client_name);
    text("id-dev", st.identity.dev_id);
    text("id-show", st.identity.id_show);
    text("role", st.role);
    devices = st.devices;
    devTotal = typeof st.devices_total === "number" ? st.devices_total : (devices ? devices.length : 0);
    // The list shrank under the page shown: back to its last page.
    if (devOffset > 0 && devOffset >= devTotal) {
      devOffset = Math.max(0, Math.floor((devTotal - 1) / DEV_PAGE) * DEV_PAGE);
      return loadStatus();
    }
    renderDevices();
    renderFacts(st.agent);
    renderSummary(st.summary);
    const u = $("updated");
    u.className = "";
    u.textContent = "updated " + new Date().toLocaleTimeString();
  }
  function loadStatus() {
    return fetch("/status.json?offset=" + devOffset + "&limit=" + DEV_PAGE, { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(render);
  }
  function refresh() {
    loadStatus()
      .then(function () { return Promise.all([loadClients(), loadAccount()]); })
      .catch(function (e) {
        const u = $("updated");
        u.className = "stale";
        u.textContent = "agent not answering (" + e.message + "); shown data may be old";
      })
      .finally(function () { setTimeout(refresh, REFRESH_MS); });
  }
  document.querySelectorAll("#devices th").forEach(function (th) {
    function sortHere() {
      if (sortKey === th.dataset.key) sortDir = -sortDir;
      else { sortKey = th.dataset.key; sortKind = th.dataset.kind || "text"; sortDir = 1; }
      renderDevices();
    }
    th.addEventListener("click", sortHere);
    th.addEventListener("keydown", function (e) {
      if (e.key === "Enter" || e.key === " ") { e.preventDefault(); sortHere(); }
    });
  });
  $("records").tBodies[0].addEventListener("click", function (e) {
    const tr = e.target.closest("tr[data-client]");
    if (tr) openAccount(tr.dataset.client, tr.cells[1].textContent);
  });
  $("records").tBodies[0].addEventListener("keydown", function (e) {
    const tr = e.target.closest("tr[data-client]");
    if (tr && (e.key === "Enter" || e.key === " ")) { e.preventDefault(); openAccount(tr.dataset.client, tr.cells[1].textContent); }
  });
  $("cv-close").addEventListener("click", function () {
    openClient = null;
    $("client-view").hidden = true;
    document.querySelectorAll("#records tbody tr.open").forEach(function (tr) { tr.className = ""; });
  });
  let filterTimer = null;
  $("client-filter").addEventListener("input", function () {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(function () {
      clientFilter = $("client-filter").value.trim();
      pageOffset = 0;
      loadClients().catch(function () {});
    }, 200);
  });
  $("dev-page-prev").addEventListener("click", function () {
    devOffset = Math.max(0, devOffset - DEV_PAGE);
    loadStatus().catch(function () {});
  });
  $("dev-page-next").addEventListener("click", function () {
    devOffset += DEV_PAGE;
    loadStatus().catch(function () {});
  });
  $("page-prev").addEventListener("click", function () {
    pageOffset = Math.max(0, pageOffset - PAGE);
    loadClients().catch(function () {});
  });
  $("page-next").addEventListener("click", function () {
    pageOffset += PAGE;
    loadClients().catch(function () {});
  });
  $("scan").addEventListener("click", function () {
    const b = $("scan");
    b.disabled = true;
    text("scan-result", "asking\u2026");
    fetch("/scan", { method: "POST", headers: { "X-Vantad-Scan": "1" } })
      .then(function (r) { return r.json().then(function (j) { if (!r.ok) throw new Error(j.error || "HTTP " + r.status); return j; }); })
      .then(function (j) { text("scan-result", j.message); })
      .catch(function (e) { text("scan-result", "scan not requested: " + e.message); })
      .finally(function () { setTimeout(function () { b.disabled = false; }, 2000); });
  });
  refresh();
})();
</script>
<script>
"use strict";
// The device events panel: its own poll of GET /events (newest first).
(function () {
  const REFRESH_MS = 3000;
  function cell(row, value, cls) {
    const td = document.createElement("td");
    td.textContent = value === undefined || value === null ? "" : String(value);
    if (cls) td.className = cls;
    row.appendChild(td);
  }
  function render(events) {
    const body = document.getElementById("events").tBodies[0];
    body.replaceChildren();
    document.getElementById("ev-count").textContent = "(" + events.length + ")";
    if (events.length === 0) {
      const tr = document.createElement("tr");
      cell(tr, "No device events yet.", "empty");
      tr.firstChild.colSpan = 8;
      body.appendChild(tr);
      return;
    }
    events.forEach(function (e) {
      const tr = document.createElement("tr");
      tr.dataset.event = e.event;
      cell(tr, e.time, "mono");
      cell(tr, e.event);
      cell(tr, e.ip, "mono");
      cell(tr, e.mac, "mono");
      cell(tr, e.old_mac, "mono");
      cell(tr, e.vendor);
      cell(tr, e.name);
      cell(tr, e.source);
      body.appendChild(tr);
    });
  }
  function refresh() {
    fetch("/events", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(render)
      .catch(function () {})
      .finally(function () { setTimeout(refresh, REFRESH_MS); });
  }
  refresh();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

void RegisterStatusRoutes(vhttp::Router& router, TVantad& agent) {
  router.Add("/", http::verb::get, [](const vhttp::Request&, vhttp::Response& res) {
    Common(res, http::status::ok, "text/html; charset=utf-8", kPage);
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
    agent.DevScan.ScanDevicesNow = true;
    agent.DevScan.ScanOnvifNow = true;
    agent.DevScan.Scan_arp_Now = true;
    Common(res, http::status::accepted, "application/json",
           "{\"requested\":[\"devices\",\"onvif\",\"arp\"],\"message\":\"scan requested\"}\n");
  });
}
