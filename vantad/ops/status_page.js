/* The status page's main script: identity, facts, devices (sorted, paged), clients (counted by
   state, filtered, sorted, paged) and one client's account, each polled from this listener.
   Every time shown is the agent's own local time with its offset, as the agent wrote it. Put
   inline in status_page.html at build time; this opening comment is not sent. */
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
  // An RFC 3339 text of the agent as "2027-01-03 03:10:12.345 -03:00": the agent's zone, never
  // the browser's, to the millisecond. Anything else is shown as it came.
  function when(t) {
    if (t === null || t === undefined || t === "") return "";
    const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(String(t));
    if (!m) return String(t);
    const frac = m[3] ? (m[3] + "00").slice(0, 4) : "";
    return m[1] + " " + m[2] + frac + " " + (m[4] === "Z" ? "+00:00" : m[4]);
  }
  // Only the time of day and the offset, for facts that are about now.
  function clock(t) {
    const w = when(t);
    const m = /^\S+ (\S+) (\S+)$/.exec(w);
    return m ? m[1].replace(/\.\d+$/, "") + " " + m[2] : w;
  }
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
  // One order for both tables: `key` of the rows, compared as addresses, numbers or texts.
  function comparer(key, kind, dir) {
    return function (a, b) {
      let r = 0;
      if (kind === "ip") {
        const x = ipKey(a[key]), y = ipKey(b[key]);
        r = x[0] - y[0] || (x[0] === 0 ? x[1] - y[1] : x[1].localeCompare(y[1]));
      } else if (kind === "num") {
        const x = a[key], y = b[key];
        // Never seen (or never fetched) sorts first going up, last going down.
        r = (x === null || x === undefined ? -Infinity : x) - (y === null || y === undefined ? -Infinity : y);
        if (Number.isNaN(r)) r = 0;
      } else {
        const x = Array.isArray(a[key]) ? a[key].join(", ") : String(a[key] === null || a[key] === undefined ? "" : a[key]);
        const y = Array.isArray(b[key]) ? b[key].join(", ") : String(b[key] === null || b[key] === undefined ? "" : b[key]);
        r = x.localeCompare(y);
      }
      return r * dir;
    };
  }
  function compare(a, b) { return comparer(sortKey, sortKind, sortDir)(a, b); }
  // Marks the sorted header of `table` for the eye and for assistive technology.
  function markSorted(table, key, dir) {
    document.querySelectorAll("#" + table + " th").forEach(function (th) {
      if (th.dataset.key === key) th.setAttribute("aria-sort", dir > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    });
  }
  // A click (or Enter) on a header of `table` sorts by it; again, the other way round.
  function sortable(table, get, set) {
    document.querySelectorAll("#" + table + " th[data-key]").forEach(function (th) {
      function sortHere() {
        const cur = get();
        if (cur.key === th.dataset.key) set(cur.key, cur.kind, -cur.dir);
        else set(th.dataset.key, th.dataset.kind || "text", 1);
      }
      th.addEventListener("click", sortHere);
      th.addEventListener("keydown", function (e) {
        if (e.key === "Enter" || e.key === " ") { e.preventDefault(); sortHere(); }
      });
    });
  }
  // What the devices' empty table says: the scans' real state, not a guess.
  function noDevicesText(scans) {
    if (scans && scans.arp_ended)
      return "No devices listed: the last scan ended at " + when(scans.arp_ended) +
        " and found none that answers discovery, ICMP or ONVIF (ARP replies alone are not listed)." +
        (scans.arp_running ? " A scan is running." : "");
    if (scans && scans.arp_running) return "No device list yet: the first scan is running.";
    return "No device list yet: the first scan has not finished.";
  }
  let scans = null;
  function renderDevices() {
    const body = $("devices").tBodies[0];
    body.replaceChildren();
    markSorted("devices", sortKey, sortDir);
    const shown = devices === null ? 0 : devices.length;
    text("dev-page-info", shown === 0 ? "" : (devOffset + 1) + "\u2013" + (devOffset + shown) + " of " + devTotal);
    $("dev-page-prev").disabled = devOffset === 0;
    $("dev-page-next").disabled = devOffset + DEV_PAGE >= devTotal;
    if (devices === null) { emptyRow(body, 7, noDevicesText(scans)); text("dev-count", ""); return; }
    text("dev-count", "(" + devTotal + ")");
    if (devices.length === 0) { emptyRow(body, 7, devTotal > 0 ? "No devices on this page." : noDevicesText(scans)); return; }
    devices.slice().sort(compare).forEach(function (d) {
      const tr = document.createElement("tr");
      cell(tr, d.ip, "mono");
      cell(tr, d.mac, "mono");
      cell(tr, d.vendor);
      cell(tr, (d.seen_by || []).join(", "));
      cell(tr, d.onvif_name);
      cell(tr, when(d.first_seen), "mono");
      cell(tr, when(d.last_seen), "mono");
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
  let pageOffset = 0, clientFilter = "", stateFilter = "", openClient = null;
  let clientSort = { key: "", kind: "text", dir: 1 };  // "": the agent's order
  let clientList = [], clientTotal = 0;
  const VIA = { direct: "direct", vpn: "VPN", relay: "relay", cloud: "cloud" };
  // The states the summary counts (the agent's names), in the order shown, in two groups: what
  // the refreshes are doing, and how the web server is reached.
  const REFRESH_STATES = [["fresh", "fresh"], ["refreshing", "refreshing"], ["backing_off", "backing off"],
                          ["config_refused", "configuration refused"], ["no_config", "no configuration yet"]];
  const WEB_STATES = [["direct", "direct"], ["vpn", "via VPN"], ["relay", "via relay"], ["cloud", "cloud"],
                      ["not_reached", "not reached"], ["not_tested", "not tested"]];
  const STATE_NAMES = {};
  REFRESH_STATES.concat(WEB_STATES).forEach(function (s) { STATE_NAMES[s[0]] = s[1]; });
  function viaCell(tr, via) {
    if (via === null || via === undefined) cell(tr, "not tested", "untested");
    else cell(tr, VIA[via] || via);
  }
  function renderSummary(sum) {
    const p = $("summary");
    p.replaceChildren();
    if (!sum) return;
    const b = document.createElement("b");
    b.textContent = String(sum.total || 0);
    b.dataset.state = "total";
    p.appendChild(b);
    p.appendChild(document.createTextNode(" clients"));
    function group(title, states) {
      // An agent before the refresh counts had only the web server's.
      if (!states.some(function (s) { return sum[s[0]] !== undefined; })) return;
      p.appendChild(document.createTextNode(" \u00b7 " + title + ": "));
      let first = true;
      states.forEach(function (s) {
        if (!first) p.appendChild(document.createTextNode(", "));
        first = false;
        const btn = document.createElement("button");
        btn.type = "button";
        btn.className = "count" + (stateFilter === s[0] ? " on" : "");
        btn.dataset.state = s[0];
        btn.setAttribute("aria-pressed", stateFilter === s[0] ? "true" : "false");
        btn.title = "show only the clients counted here";
        btn.textContent = String(sum[s[0]] || 0) + " " + s[1];
        p.appendChild(btn);
        if (s[0] === "backing_off" && sum.next_try)
          p.appendChild(document.createTextNode(" (next try " + clock(sum.next_try) + ")"));
      });
    }
    group("refresh", REFRESH_STATES);
    group("web server", WEB_STATES);
  }
  function setStateFilter(s) {
    stateFilter = stateFilter === s ? "" : s;
    pageOffset = 0;
    $("state-filter").hidden = stateFilter === "";
    text("state-filter-name", STATE_NAMES[stateFilter] || stateFilter);
    document.querySelectorAll("#summary button.count").forEach(function (b) {
      b.className = "count" + (b.dataset.state === stateFilter ? " on" : "");
      b.setAttribute("aria-pressed", b.dataset.state === stateFilter ? "true" : "false");
    });
    loadClients().catch(function () {});
  }
  function stateText(c) {
    const has = c.states || [];
    let t = REFRESH_STATES.filter(function (r) { return has.includes(r[0]); })
      .map(function (r) { return r[1]; }).join(", ");
    if (c.next_try) t += (t ? " " : "") + "(next try " + clock(c.next_try) + ")";
    return t;
  }
  // A line of the list with the keys its columns sort by.
  function sortRow(c) {
    return { c: c, clienteid: c.clienteid, nome: c.nome, servertype: c.servertype,
             web_address: c.web.address, web_via: c.web.via === null ? "" : VIA[c.web.via] || c.web.via,
             video_address: c.video.address, video_via: c.video.via === null ? "" : VIA[c.video.via] || c.video.via,
             refresh: c.refresh || "", age_s: c.age_s, states: stateText(c) };
  }
  function renderClients(list, total) {
    clientList = list;
    clientTotal = total;
    const body = $("records").tBodies[0];
    body.replaceChildren();
    markSorted("records", clientSort.key, clientSort.dir);
    text("rec-count", "(" + total + ")");
    const last = Math.min(pageOffset + list.length, total);
    text("page-info", total === 0 ? "" : (pageOffset + 1) + "\u2013" + last + " of " + total);
    $("page-prev").disabled = pageOffset === 0;
    $("page-next").disabled = pageOffset + PAGE >= total;
    if (list.length === 0) {
      emptyRow(body, 10, clientFilter || stateFilter ? "No client matches." : "No connection records.");
      return;
    }
    let shown = list;
    if (clientSort.key) {
      const cmp = comparer(clientSort.key, clientSort.kind, clientSort.dir);
      shown = list.map(sortRow).sort(cmp).map(function (r) { return r.c; });
    }
    shown.forEach(function (c) {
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
      cell(tr, c.refresh === null || c.refresh === undefined ? "none yet" : c.refresh.replace("_", " "));
      cell(tr, age(c.age_s));
      cell(tr, stateText(c));
      body.appendChild(tr);
    });
  }
  function loadClients() {
    const q = "/clients?offset=" + pageOffset + "&limit=" + PAGE +
              (clientFilter ? "&q=" + encodeURIComponent(clientFilter) : "") +
              (stateFilter ? "&state=" + encodeURIComponent(stateFilter) : "");
    return fetch(q, { cache: "no-store" })
      .then(function (r) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        const total = parseInt(r.headers.get("X-Total-Count") || "0", 10);
        return r.json().then(function (list) { renderClients(list, total); });
      });
  }
  function ms(v) { return v === null || v === undefined ? "" : v + " ms"; }
  const WHY = { first_pass: "first pass", decision_order: "decision order", second_probe: "second probe",
    upgraded: "upgraded" };
  // The timelines' scale: logarithmic in the milliseconds since the race started, 0 ms at the
  // left and `end` at the right, so that an 8 ms pass stays visible beside a 5 s time-out.
  function logScale(end) {
    const top = Math.log1p(Math.max(end, 10));
    return function (t) { return Math.min(100, 100 * Math.log1p(Math.max(0, t)) / top); };
  }
  const TICKS = [[1, "1 ms"], [10, "10 ms"], [100, "100 ms"], [1000, "1 s"], [10000, "10 s"], [100000, "100 s"]];
  // When the race was decided, in ms since its start: the agent's own figure, else the
  // difference of its two times.
  function decidedAfter(race) {
    if (typeof race.decided_after_ms === "number") return race.decided_after_ms;
    if (!race.decided || !race.started) return null;
    const d = Date.parse(race.decided) - Date.parse(race.started);
    return Number.isFinite(d) && d >= 0 ? d : null;
  }
  function notStarted(c) { return c.result === "not_started"; }
  // Where a row sits in the timeline's order: its start, or its planned start.
  function startOf(c) {
    if (notStarted(c) && typeof c.planned_start_ms === "number") return c.planned_start_ms;
    return c.start_ms;
  }
  function startText(c) {
    if (!notStarted(c)) return ms(c.start_ms);
    if (c.planned_start_ms === null) return "planned after the one before";
    if (typeof c.planned_start_ms === "number") return "planned " + c.planned_start_ms + " ms";
    return ms(c.start_ms);
  }
  function renderRace(name, race) {
    const box = document.createElement("div");
    box.className = "race";
    box.dataset.race = name;
    const h = document.createElement("h3");
    h.textContent = { web: "Web server race", video: "Video server race", cloud: "Cloud host race" }[name];
    box.appendChild(h);
    const decided = decidedAfter(race);
    const facts = document.createElement("p");
    facts.className = "race-facts";
    facts.textContent = "started " + (when(race.started) || "") + ", decided " +
      (race.decided ? when(race.decided) + (decided !== null ? " (after " + decided + " ms)" : "") : "not yet") +
      "; winner: " + (race.winner ? race.winner.kind + " " + race.winner.address : "none") +
      (race.why ? " (" + (WHY[race.why] || race.why.replace("_", " ")) + ")" : "");
    // Why the winner won, for the one word shown in brackets.
    facts.title = {
      first_pass: "first pass: the first candidate to pass",
      decision_order: "decision order: preferred over other passes in the race's order",
      second_probe: "second probe: the slots before it failed the decision's second probe",
      upgraded: "upgraded: a direct address passed after a relay or VPN won, and took over",
    }[race.why] || "";
    box.appendChild(facts);
    const scroll = document.createElement("div");
    scroll.className = "scroll";
    const table = document.createElement("table");
    table.className = "timeline";
    const rows = race.candidates.filter(function (c) { return c.more === undefined; });
    let end = 1;
    rows.forEach(function (c) { end = Math.max(end, c.start_ms + c.duration_ms, startOf(c) || 0); });
    if (decided !== null) end = Math.max(end, decided);
    const x = logScale(end);
    const head = document.createElement("tr");
    ["Kind", "Address", "Result", "Start", "Duration", "Detail", "Timeline"].forEach(function (t) {
      const th = document.createElement("th");
      th.textContent = t;
      if (t === "Timeline") {
        th.className = "tl";
        const axis = document.createElement("div");
        axis.className = "axis";
        TICKS.forEach(function (k) {
          if (k[0] > Math.max(end, 10) * 1.5) return;
          const tick = document.createElement("span");
          tick.textContent = k[1];
          tick.style.left = x(k[0]).toFixed(1) + "%";
          axis.appendChild(tick);
        });
        th.appendChild(axis);
      }
      head.appendChild(th);
    });
    const thead = document.createElement("thead");
    thead.appendChild(head);
    table.appendChild(thead);
    const tbody = document.createElement("tbody");
    // The winner's row: its passing probe, else (a candidate taken by rule) its first row.
    let winIdx = -1;
    const same = function (c) {
      return race.winner && c.more === undefined && c.kind === race.winner.kind &&
             c.address === race.winner.address;
    };
    race.candidates.forEach(function (c, i) { if (winIdx < 0 && same(c) && c.result === "ok") winIdx = i; });
    race.candidates.forEach(function (c, i) { if (winIdx < 0 && same(c)) winIdx = i; });
    // The timeline in the order the candidates started (or were to start); "more" ends the
    // VPN entries shown.
    const order = race.candidates.map(function (c, i) { return [c, i]; }).sort(function (a, b) {
      const p = a[0].more === undefined ? startOf(a[0]) : Infinity;
      const q = b[0].more === undefined ? startOf(b[0]) : Infinity;
      return p - q || a[1] - b[1];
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
      if (c.running_at_decision) {
        tr.dataset.running = "1";
        tr.title = "still running when the race was decided: its outcome changed nothing";
      }
      cell(tr, (tr.className === "winner" ? "\u2605 " : "") + c.kind);
      cell(tr, c.address, "mono");
      cell(tr, c.result.replace("_", " ") + (c.running_at_decision ? " (still running at the decision)" : ""));
      cell(tr, startText(c), "mono");
      cell(tr, notStarted(c) ? "" : ms(c.duration_ms), "mono");
      cell(tr, c.detail);
      const bar = cell(tr, "", "tl");
      const track = document.createElement("div");
      track.className = "track";
      if (c.result !== "skipped") {
        const span = document.createElement("div");
        if (notStarted(c)) {
          // Where it was to start, hollow: it never did.
          span.className = "span planned";
          span.style.left = x(startOf(c) || 0).toFixed(1) + "%";
        } else {
          span.className = "span";
          const a = x(c.start_ms), b = x(c.start_ms + c.duration_ms);
          span.style.left = a.toFixed(1) + "%";
          span.style.width = Math.max(b - a, 0.6).toFixed(1) + "%";
        }
        track.appendChild(span);
      }
      if (decided !== null) {
        const mark = document.createElement("div");
        mark.className = "decision";
        mark.style.left = x(decided).toFixed(1) + "%";
        mark.title = "decided after " + decided + " ms";
        track.appendChild(mark);
      }
      bar.appendChild(track);
      tbody.appendChild(tr);
    });
    table.appendChild(tbody);
    scroll.appendChild(table);
    box.appendChild(scroll);
    return box;
  }
  function renderAccount(a) {
    text("cv-id", a.clienteid);
    const r = a.refresh;
    text("cv-started", r ? when(r.started) : "no refresh yet");
    text("cv-finished", r ? (when(r.finished) || "running") : "");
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
  // Set by a click: the account is brought into view once it is drawn (not at every poll,
  // which would pull the page away from wherever the operator scrolled to).
  let scrollToAccount = false;
  function loadAccount() {
    if (openClient === null) return Promise.resolve();
    const id = openClient;
    return fetch("/clients/" + encodeURIComponent(id), { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (a) {
        if (openClient !== id) return;
        renderAccount(a);
        if (scrollToAccount) {
          scrollToAccount = false;
          $("client-view").scrollIntoView({ block: "start" });
        }
      });
  }
  function openAccount(id, name) {
    openClient = id;
    text("cv-name", name);
    $("client-view").hidden = false;
    scrollToAccount = true;
    $("client-view").scrollIntoView({ block: "start" });
    $("client-view").focus({ preventScroll: true });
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
    // A store's state with its reason, or (on) when it last worked.
    function store(state, reason, lastOp) {
      if (reason) return state + ": " + reason;
      return state + (lastOp ? " (last operation " + when(lastOp) + ")" : "");
    }
    // Redis names the server in use: with Sentinels, the master they elected.
    text("fact-redis", store(f.redis + (f.redis_master ? " at " + f.redis_master : ""),
                             f.redis_reason, f.redis_last_op));
    text("fact-sqlite", store(f.sqlite, f.sqlite_reason, f.sqlite_last_op));
    const s = f.site;
    text("fact-site", !s ? "none (this agent alone)" :
      s.id + (s.apart ? " (apart from Redis: " + s.apart_reason + ")" : "") + "; " +
      (s.peers || []).map(function (p) {
        return (p.self ? "this agent " : "") + p.agent + ": " + p.refreshes + " refreshes, " +
          p.leases_lost + " leases lost, seen " + p.seen_s_ago + " s ago";
      }).join("; "));
    // The latest of any client's, named as such: one client's 404 is not the agent's fault.
    const e = f.last_fetch_error;
    text("fact-fetch-error", e ? "client " + e.clienteid + ", at " + when(e.at) + ": " + e.error +
         " (that client's account has its own)" : "none");
    text("fact-warnings", f.warnings && f.warnings.length ? f.warnings.join("; ") : "none");
  }
  function render(st) {
    text("id-client", st.identity.client_id);
    text("id-name", st.identity.client_name);
    text("id-dev", st.identity.dev_id);
    text("id-show", st.identity.id_show);
    text("role", st.role);
    devices = st.devices;
    scans = st.scans || null;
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
    // The agent's clock, in its zone (an older agent without it: the browser's, said so).
    u.textContent = st.now ? "updated " + clock(st.now) + " (agent's time)"
                           : "updated " + new Date().toLocaleTimeString() + " (this browser's time)";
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
  sortable("devices", function () { return { key: sortKey, kind: sortKind, dir: sortDir }; },
           function (key, kind, dir) { sortKey = key; sortKind = kind; sortDir = dir; renderDevices(); });
  // The clients' page shown is sorted here; the agent's order (of first sight) pages them.
  sortable("records", function () { return clientSort; },
           function (key, kind, dir) {
             clientSort = { key: key, kind: kind, dir: dir };
             renderClients(clientList, clientTotal);
           });
  $("summary").addEventListener("click", function (e) {
    const b = e.target.closest("button[data-state]");
    if (b) setStateFilter(b.dataset.state);
  });
  $("state-filter-clear").addEventListener("click", function () { setStateFilter(stateFilter); });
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
