/* The status page's scanned interfaces panel, in a script element of its own: an error in one
   script does not stop the others. Put inline in status_page.html at build time; this opening
   comment is not sent. */
"use strict";
// Which interfaces the scans use, those left out with the reason, and the discovery listener:
// the "scan" part of /status.json, asked without devices (limit=0) every few seconds.
(function () {
  const REFRESH_MS = 5000;
  function cell(row, value, cls) {
    const td = document.createElement("td");
    td.textContent = value === undefined || value === null ? "" : String(value);
    if (cls) td.className = cls;
    row.appendChild(td);
  }
  function render(scan) {
    document.getElementById("scan-rule").textContent =
      "(by " + (scan.rule === "settings" ? "scan_interfaces / scan_exclude_interfaces" : "the name rule") +
      (scan.onvif_interface ? "; ONVIF on " + scan.onvif_interface + " only" : "") + ")";
    const body = document.getElementById("interfaces").tBodies[0];
    body.replaceChildren();
    const rows = scan.scanned.map(function (i) { return [i, true]; })
      .concat(scan.left_out.map(function (i) { return [i, false]; }));
    if (scan.error || rows.length === 0) {
      const tr = document.createElement("tr");
      cell(tr, scan.error ? "Interfaces cannot be listed: " + scan.error : "No interface.", "empty");
      tr.firstChild.colSpan = 4;
      body.appendChild(tr);
    }
    rows.forEach(function (r) {
      const tr = document.createElement("tr");
      tr.dataset.interface = r[0].name;
      if (!r[1]) tr.className = "left-out";
      cell(tr, r[0].name, "mono");
      cell(tr, r[0].address, "mono");
      cell(tr, r[1] ? "yes" : "no");
      cell(tr, r[1] ? "" : r[0].reason);
      body.appendChild(tr);
    });
    const d = scan.discovery;
    const p = document.getElementById("discovery-state");
    p.textContent = "Discovery listener (UDP 59039): " + d.state + (d.error ? ": " + d.error : "");
    p.className = d.state === "not bound" ? "bad" : "";
  }
  function refresh() {
    fetch("/status.json?limit=0", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (s) { if (s.scan) render(s.scan); })
      .catch(function () {})
      .finally(function () { setTimeout(refresh, REFRESH_MS); });
  }
  refresh();
})();
