/* The status page's main script: identity, facts, devices (sorted, paged), clients (filtered,
   paged) and one client's account, each polled from this listener. Put inline in
   status_page.html at build time; this opening comment is not sent. */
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
    text("fact-redis", f.redis + (f.redis_master ? " (" + f.redis_master + ")" : "") +
        (f.redis_reason ? ": " + f.redis_reason : ""));
    text("fact-sqlite", f.sqlite + (f.sqlite_reason ? ": " + f.sqlite_reason : ""));
    const s = f.site;
    text("fact-site", !s ? "none (this agent alone)" :
      s.id + (s.apart ? " (apart from Redis: " + s.apart_reason + ")" : "") + "; " +
      (s.peers || []).map(function (p) {
        return (p.self ? "this agent " : "") + p.agent + ": " + p.refreshes + " refreshes, " +
          p.leases_lost + " leases lost, seen " + p.seen_s_ago + " s ago";
      }).join("; "));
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
