/* The status page's device events panel, in a script element of its own: an error in one script
   does not stop the other. Put inline in status_page.html at build time; this opening comment is
   not sent. */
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
  // The agent's RFC 3339 text in its own zone, as the main script shows every time.
  function when(t) {
    const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(String(t || ""));
    if (!m) return t;
    return m[1] + " " + m[2] + (m[3] ? (m[3] + "00").slice(0, 4) : "") + " " + (m[4] === "Z" ? "+00:00" : m[4]);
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
      cell(tr, when(e.time), "mono");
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
