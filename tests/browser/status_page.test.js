// Browser test of the operator's status page against a running agent: a real Chromium loads
// the page from the operator listener and must show what the agent itself reports (identity,
// device list, clients and device events, as its API serves them), sort the device table on a
// header click, page the devices, open a client's account, page and filter the clients, obey its own
// Content-Security-Policy, and get the scan request accepted; count the clients by state with
// each count filtering the list, sort the clients, bring a clicked account into view, draw the
// races on a scale where short probes show with the decision marked, show every time in the
// agent's zone, and stay usable 420 px wide.
//
// Environment:
//   VANTAD_OPERATOR_URL  the operator listener, e.g. http://127.0.0.1:19192 (required)
//   VANTAD_API_URL       the agent's API, e.g. http://127.0.0.1:19191: the page is checked
//                        against its replies as well as against /status.json (optional)
//   VANTAD_EXPECT_CLIENTS  comma-separated client ids that must have record rows (optional)
//   VANTAD_SCREENSHOT    where the full-page screenshot goes (optional)
//   CHROMIUM             the browser binary (default /usr/bin/chromium)
"use strict";

const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");

const OPERATOR = process.env.VANTAD_OPERATOR_URL;
const API = process.env.VANTAD_API_URL || "";
const SCREENSHOT = process.env.VANTAD_SCREENSHOT || "";
const EXPECT_CLIENTS = (process.env.VANTAD_EXPECT_CLIENTS || "").split(",").filter(Boolean);
const WAIT_MS = 15000; // bound of every wait for the page to show something

const failures = [];
async function check(name, fn) {
  try {
    await fn();
    console.log("ok   " + name);
  } catch (e) {
    failures.push(name);
    console.log("FAIL " + name + "\n     " + String(e && e.stack ? e.stack : e).replace(/\n/g, "\n     "));
  }
}

async function getJson(url, init) {
  const r = await fetch(url, { ...init, signal: AbortSignal.timeout(5000) });
  return { status: r.status, headers: r.headers, body: await r.json() };
}

function ipKey(ip) {
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(ip);
  return m ? [0, ((+m[1] * 256 + +m[2]) * 256 + +m[3]) * 256 + +m[4]] : [1, ip];
}
function ipCompare(a, b) {
  const x = ipKey(a), y = ipKey(b);
  return x[0] - y[0] || (x[0] === 0 ? x[1] - y[1] : String(x[1]).localeCompare(String(y[1])));
}

async function main() {
  assert.ok(OPERATOR, "VANTAD_OPERATOR_URL is not set");
  const status = (await getJson(OPERATOR + "/status.json")).body;

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-domain-reliability",
      "--metrics-recording-only",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-dev-shm-usage",
    ],
    timeout: 30000,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(WAIT_MS);
    const consoleErrors = [];
    page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
    page.on("pageerror", (e) => consoleErrors.push(String(e)));
    // Nothing but the operator listener may be asked for anything.
    const foreign = [];
    const origin = new URL(OPERATOR).origin;
    page.on("request", (r) => { if (!r.url().startsWith(origin + "/")) foreign.push(r.url()); });

    const response = await page.goto(OPERATOR + "/", { waitUntil: "load" });

    await check("page is served as HTML under a strict policy", async () => {
      assert.equal(response.status(), 200);
      const h = response.headers();
      assert.equal(h["content-type"], "text/html; charset=utf-8");
      const csp = h["content-security-policy"] || "";
      assert.match(csp, /default-src 'none'/);
      assert.match(csp, /connect-src 'self'/);
      assert.doesNotMatch(csp, /\*|https?:/, "policy allows outside sources: " + csp);
    });

    await check("identity and role come from the running agent", async () => {
      await page.waitForFunction(() => document.getElementById("role").textContent !== "");
      const shown = await page.evaluate(() => ({
        client: document.getElementById("id-client").textContent,
        name: document.getElementById("id-name").textContent,
        dev: document.getElementById("id-dev").textContent,
        show: document.getElementById("id-show").textContent,
        role: document.getElementById("role").textContent,
      }));
      assert.equal(shown.client, String(status.identity.client_id));
      assert.equal(shown.name, status.identity.client_name);
      assert.equal(shown.dev, String(status.identity.dev_id));
      assert.equal(shown.show, status.identity.id_show);
      assert.ok(["undecided", "client", "server"].includes(shown.role), shown.role);
      if (API) {
        // The API's device list carries the agent's own ids: the page must agree with it.
        const found = (await getJson(API + "/zebdevs/DevicesFound.QORT")).body;
        assert.equal(shown.client, String(found._server_clienteid));
        assert.equal(shown.dev, String(found._server_id));
      }
    });

    await check("clients are listed, one row per client; untested servers show no via", async () => {
      const r = await fetch(OPERATOR + "/clients", { signal: AbortSignal.timeout(5000) });
      const list = await r.json();
      const total = parseInt(r.headers.get("x-total-count"), 10);
      assert.equal(total, list.length);
      for (const id of EXPECT_CLIENTS)
        assert.ok(list.some((c) => String(c.clienteid) === id), "no line for client " + id);
      if (list.length === 0) {
        await page.waitForFunction(() => document.querySelector("#records td.empty") !== null);
        return;
      }
      await page.waitForFunction(
          (n) => document.querySelectorAll("#records tbody tr[data-client]").length >= n,
          Math.min(list.length, 100));
      const rows = await page.$$eval("#records tbody tr[data-client]", (trs) => trs.map((tr) => ({
        client: tr.dataset.client,
        cells: Array.from(tr.cells, (td) => td.textContent),
      })));
      for (const c of list.slice(0, 100)) {
        const row = rows.find((x) => x.client === String(c.clienteid));
        assert.ok(row, "client " + c.clienteid + " not shown");
        // A server never tested is not "direct".
        if (c.web.via === null) assert.equal(row.cells[4], "not tested");
        if (c.video.via === null) assert.equal(row.cells[6], "not tested");
        assert.notEqual(row.cells[8], "", "age of record is empty");
      }
      const now = (await getJson(OPERATOR + "/status.json")).body;
      await page.waitForFunction((n) => {
        const b = document.querySelector('#summary b[data-state="total"]');
        return b && b.textContent === String(n);
      }, now.summary.total);
      // Every state the agent counts has its count on the page, as a button that filters.
      for (const state of ["fresh", "refreshing", "backing_off", "config_refused", "no_config",
                           "direct", "vpn", "relay", "cloud", "not_reached", "not_tested"]) {
        assert.equal(typeof now.summary[state], "number", "summary without " + state);
        assert.ok(await page.locator('#summary button[data-state="' + state + '"]').count() === 1, state);
      }
      if (API) {
        // Every client of the API's connection table has a line on the page.
        const infos = (await getJson(API + "/zebdevs/DevicesConInfos.QORT")).body;
        const recs = Array.isArray(infos) ? infos : [];
        for (const rec of recs.slice(0, 100)) {
          const id = String(rec && rec.cliente ? rec.cliente.id : "");
          if (id) assert.ok(rows.some((x) => x.client === id), "API record " + id + " not shown");
        }
      }
    });

    await check("header shows version, readiness and the stores", async () => {
      const now = (await getJson(OPERATOR + "/status.json")).body;
      await page.waitForFunction(() => document.getElementById("fact-version").textContent !== "");
      assert.equal(await page.textContent("#fact-version"), now.agent.version);
      const ready = await page.textContent("#fact-ready");
      assert.ok(ready === "ready" || ready.startsWith("not ready: "), ready);
      for (const id of ["#fact-redis", "#fact-sqlite", "#fact-uptime", "#fact-fetch-error"])
        assert.notEqual(await page.textContent(id), "", id);
    });

    await check("a click on a client opens its account", async () => {
      if (EXPECT_CLIENTS.length === 0) return;
      const id = EXPECT_CLIENTS[0];
      await page.click('#records tbody tr[data-client="' + id + '"]');
      await page.waitForFunction(() => !document.getElementById("client-view").hidden);
      await page.waitForFunction((id) => document.getElementById("cv-id").textContent === id, id);
      const acc = (await getJson(OPERATOR + "/clients/" + id)).body;
      assert.equal(String(acc.clienteid), id);
      if (acc.refresh) {
        await page.waitForFunction((n) => document.querySelectorAll("#cv-errors div").length === n,
                                   acc.refresh.errors.length);
      }
      assert.equal(await page.locator('#records tbody tr.open').getAttribute("data-client"), id);
      await page.click("#cv-close");
      assert.equal(await page.evaluate(() => document.getElementById("client-view").hidden), true);
      assert.equal((await fetch(OPERATOR + "/clients/987654321")).status, 404);
    });

    await check("device rows match the agent's device list", async () => {
      let now = (await getJson(OPERATOR + "/status.json")).body;
      if (!now.devices || now.devices.length === 0) {
        await page.waitForFunction(() => document.querySelector("#devices td.empty") !== null);
        // Once a scan has ended, the empty table says so instead of waiting for the first one.
        for (let i = 0; i < 150 && !(now.scans && now.scans.arp_ended); i++) {
          await new Promise((r) => setTimeout(r, 100));
          now = (await getJson(OPERATOR + "/status.json")).body;
        }
        assert.ok(now.scans && now.scans.arp_ended, "no scan ended: " + JSON.stringify(now.scans));
        if (now.devices && now.devices.length > 0) return;
        await page.waitForFunction(() => /the last scan ended at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(
            (document.querySelector("#devices td.empty") || {}).textContent || ""), null, { timeout: 8000 });
        return;
      }
      await page.waitForFunction(
          (n) => document.querySelectorAll("#devices tbody tr td.mono").length >= n,
          now.devices.length);
      const ips = await page.$$eval("#devices tbody tr", (trs) => trs.map((tr) => tr.cells[0].textContent));
      assert.deepEqual(ips.slice().sort(), now.devices.map((d) => d.ip).sort());
      if (API) {
        const found = (await getJson(API + "/zebdevs/DevicesFound.QORT")).body;
        for (const d of found.devices || []) assert.ok(ips.includes(d.ip), d.ip + " not shown");
      }
    });

    await check("clicking a header sorts the device table", async () => {
      const rowsOf = () => page.$$eval("#devices tbody tr", (trs) =>
          trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
      const ip = page.locator('#devices th[data-key="ip"]');
      const mac = page.locator('#devices th[data-key="mac"]');
      await mac.click();
      assert.equal(await mac.getAttribute("aria-sort"), "ascending");
      assert.equal(await ip.getAttribute("aria-sort"), null);
      let rows = await rowsOf();
      if (rows.length >= 2 && rows[0].length > 1) {
        const macs = rows.map((r) => r[1]);
        assert.deepEqual(macs, macs.slice().sort((a, b) => a.localeCompare(b)));
      }
      await ip.click();
      await ip.click();  // second click on the same header reverses the order
      assert.equal(await ip.getAttribute("aria-sort"), "descending");
      rows = await rowsOf();
      if (rows.length >= 2 && rows[0].length > 1) {
        const ips = rows.map((r) => r[0]);
        assert.deepEqual(ips, ips.slice().sort(ipCompare).reverse());
      }
      // The order survives the page's own refresh.
      await page.waitForTimeout(3500);
      assert.equal(await ip.getAttribute("aria-sort"), "descending");
    });

    await check("scan button gets the scan request accepted", async () => {
      const answer = page.waitForResponse((r) => r.url() === origin + "/scan");
      await page.click("#scan");
      const r = await answer;
      assert.equal(r.status(), 202);
      assert.equal(r.request().method(), "POST");
      const body = await r.json();
      await page.waitForFunction(
          (m) => document.getElementById("scan-result").textContent === m, body.message);
      assert.equal(body.message, "scan requested");
      // A post without the page's header (as another site's form would send) is refused.
      const bare = await fetch(OPERATOR + "/scan", { method: "POST", signal: AbortSignal.timeout(5000) });
      assert.equal(bare.status, 403);
    });

    await check("texts are shown as text, never as markup", async () => {
      const injected = await page.$$eval("#devices tbody *, #records tbody *, #events tbody *, #identity *",
          (els) => els.filter((e) => !["TR", "TD", "DT", "DD"].includes(e.tagName)).map((e) => e.tagName));
      assert.deepEqual(injected, []);
    });

    await check("no script errors and no outside requests", async () => {
      assert.deepEqual(consoleErrors, []);
      assert.deepEqual(foreign, []);
    });

    await check("crafted list: sort orders, result colours, hostile texts stay text", async () => {
      // The same page fed a known status through the browser's own routing (nothing leaves
      // the browser): addresses whose numeric and text orders differ, and names that are
      // markup.
      const evil = '<img src=x onerror="window.__pwned=1">';
      const crafted = {
        identity: { client_id: 5, client_name: "<b>Acme</b>", dev_id: 6, id_show: "100 000 006" },
        role: "server",
        now: "2026-01-01T00:00:05.123456-03:00",
        scans: { arp_running: false, arp_ended: "2026-01-01T00:00:04.5-03:00", arp_scans: 1,
                 icmp_running: false, onvif_running: false, onvif_ended: null },
        scan_requested: { devices: false, onvif: false, arp: false },
        devices: [
          { ip: "10.0.0.10", mac: "00:00:00:00:00:03", vendor: evil, seen_by: ["ICMP"], onvif_name: "",
            first_seen: "2026-01-01T00:00:03Z", first_seen_ms: 3000, last_seen: "", last_seen_ms: null },
          { ip: "9.9.9.9", mac: "00:00:00:00:00:01", vendor: "b", seen_by: ["broadcast"], onvif_name: evil,
            first_seen: "2026-01-01T00:00:01Z", first_seen_ms: 1000, last_seen: "", last_seen_ms: null },
          { ip: "10.0.0.2", mac: "00:00:00:00:00:02", vendor: "a", seen_by: ["ONVIF"], onvif_name: "cam",
            first_seen: "2026-01-01T00:00:02Z", first_seen_ms: 2000, last_seen: "", last_seen_ms: null },
        ],
        agent: { version: "9.9.9", uptime_s: 42, ready: false, ready_reason: evil, redis: "off",
                 redis_reason: "switched off at start: Connection refused; tried again at the next start",
                 sqlite: "on", sqlite_reason: "", sqlite_last_op: "2026-01-01T00:00:04.25-03:00",
                 last_fetch_error: { at: "2026-01-01T00:00:00Z", clienteid: 9, error: evil } },
        summary: { total: 250, direct: 1, vpn: 1, relay: 1, cloud: 0, not_reached: 0, not_tested: 247,
                   fresh: 3, refreshing: 0, backing_off: 20, config_refused: 5, no_config: 247,
                   next_try: "2026-01-01T00:00:07.9-03:00" },
      };
      // 250 clients: the first three with each way of being reached, the first named as markup.
      const clients = [];
      for (let i = 0; i < 250; i++) {
        const via = ["relay", "vpn", "direct"][i] || null;
        // Clients 12-16 refused, 12-31 backing off; the first three fresh.
        const states = [i < 3 ? "fresh" : "no_config", via || "not_tested"];
        if (i >= 3 && i < 8) states.push("config_refused");
        if (i >= 3 && i < 23) states.push("backing_off");
        clients.push({ clienteid: 9 + i, nome: i === 0 ? evil : "Loja " + (9 + i), servertype: "local",
          age_s: i === 0 ? 42 : null,
          web: { address: "10.0.0." + (i % 250), via: via },
          video: { address: "", via: null }, refresh: i === 0 ? "ok" : "fetch_failed", states: states,
          next_try: states.includes("backing_off") ? "2026-01-01T00:00:0" + (i % 10) + ".5-03:00" : null });
      }
      const askedStates = [];
      const clientsRoute = (route) => {
        const u = new URL(route.request().url());
        const q = (u.searchParams.get("q") || "").toLowerCase();
        const state = u.searchParams.get("state") || "";
        askedStates.push(state);
        const off = parseInt(u.searchParams.get("offset") || "0", 10);
        const lim = parseInt(u.searchParams.get("limit") || "500", 10);
        const hit = clients.filter((c) => (!q || String(c.clienteid).includes(q) || c.nome.toLowerCase().includes(q)) &&
                                          (!state || c.states.includes(state)));
        route.fulfill({ status: 200, contentType: "application/json",
                        headers: { "X-Total-Count": String(hit.length) },
                        body: JSON.stringify(hit.slice(off, off + lim)) });
      };
      const account = { clienteid: 9, refresh: { started: "2026-01-01T00:00:00Z", finished: "2026-01-01T00:00:01Z",
          endpoint: "https://cfg", errors: [evil, "https://a: refused"], accepted: true },
        races: { web: { started: "2026-01-01T00:00:00Z", decided: "2026-01-01T00:00:00.3Z",
          winner: { kind: "relay", address: evil }, why: "first_pass", candidates: [
            { kind: "detected", address: "10.0.0.5", start_ms: 0, result: "wrong_client", duration_ms: 12, detail: "5" },
            { kind: "configured", address: "<script>window.__pwned=1</script>", start_ms: 0, result: "refused", duration_ms: 1, detail: evil },
            { kind: "vpn", address: "10.251.1.2", start_ms: 1, result: "not_started", duration_ms: 0, detail: "" },
            { kind: "vpn", more: 4984 },
            { kind: "relay", address: evil, start_ms: 0, result: "ok", duration_ms: 300, detail: "" },
          ] },
          video: { started: "2026-01-01T00:00:01Z", decided: null, winner: null, why: null, candidates: [] } } };
      const p2 = await browser.newPage();
      p2.setDefaultTimeout(WAIT_MS);
      await p2.route((u) => u.pathname === "/status.json", (route) =>
          route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(crafted) }));
      await p2.route((u) => u.pathname === "/clients", clientsRoute);
      await p2.route((u) => u.pathname === "/clients/9", (route) =>
          route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(account) }));
      await p2.goto(OPERATOR + "/");
      await p2.waitForFunction(() => document.querySelectorAll("#devices tbody tr").length === 3);
      const col = (i) => p2.$$eval("#devices tbody tr", (trs, i) => trs.map((tr) => tr.cells[i].textContent), i);
      assert.deepEqual(await col(0), ["9.9.9.9", "10.0.0.2", "10.0.0.10"]);  // numeric, by default
      await p2.click('#devices th[data-key="ip"]');
      assert.deepEqual(await col(0), ["10.0.0.10", "10.0.0.2", "9.9.9.9"]);
      await p2.click('#devices th[data-key="first_seen_ms"]');
      assert.deepEqual(await col(0), ["9.9.9.9", "10.0.0.2", "10.0.0.10"]);
      await p2.click('#devices th[data-key="vendor"]');
      assert.deepEqual(await col(2), ["<img src=x onerror=\"window.__pwned=1\">", "a", "b"].sort((a, b) => a.localeCompare(b)));
      assert.equal(await p2.textContent("#id-name"), "<b>Acme</b>");
      assert.equal(await p2.$$eval("#devices tbody img, #records tbody img, #identity b", (e) => e.length), 0);
      assert.equal(await p2.evaluate(() => window.__pwned), undefined);
      // The list: one page of 100, the via kinds, the summary line, paging and the filter.
      await p2.waitForFunction(() => document.querySelectorAll("#records tbody tr[data-client]").length === 100);
      const vias = await p2.$$eval("#records tbody tr", (trs) =>
          trs.slice(0, 4).map((tr) => [tr.cells[4].textContent, tr.cells[8].textContent]));
      assert.deepEqual(vias, [["relay", "42 s"], ["VPN", "never fetched"], ["direct", "never fetched"],
                              ["not tested", "never fetched"]]);
      // The summary counts by state, the refused ones apart from "not tested"; times in the
      // agent's zone.
      assert.equal(await p2.textContent("#summary"),
                   "250 clients \u00b7 refresh: 3 fresh, 0 refreshing, 20 backing off (next try 00:00:07 -03:00), " +
                   "5 configuration refused, 247 no configuration yet \u00b7 web server: 1 direct, 1 via VPN, " +
                   "1 via relay, 0 cloud, 0 not reached, 247 not tested");
      assert.equal(await p2.textContent("#updated"), "updated 00:00:05 -03:00 (agent's time)");
      assert.equal(await p2.textContent("#fact-redis"),
                   "off: switched off at start: Connection refused; tried again at the next start");
      assert.equal(await p2.textContent("#fact-sqlite"), "on (last operation 2026-01-01 00:00:04.250 -03:00)");
      assert.equal(await p2.textContent("#fact-fetch-error"),
                   "client 9, at 2026-01-01 00:00:00 +00:00: " + evil + " (that client's account has its own)");
      assert.deepEqual(await p2.$$eval("#devices tbody tr", (trs) => trs.filter((tr) => tr.cells[0].textContent === "9.9.9.9")
          .map((tr) => tr.cells[5].textContent)), ["2026-01-01 00:00:01 +00:00"]);
      assert.equal(await p2.textContent("#fact-ready"), "not ready: " + evil);
      assert.equal(await p2.textContent("#page-info"), "1\u2013100 of 250");
      await p2.click("#page-next");
      await p2.click("#page-next");
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "201\u2013250 of 250");
      assert.equal(await p2.$$eval("#records tbody tr[data-client]", (t) => t.length), 50);
      assert.equal(await p2.isDisabled("#page-next"), true);
      await p2.fill("#client-filter", "loja 25");
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "1\u201310 of 10");
      await p2.fill("#client-filter", "");
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "1\u2013100 of 250");

      // A count filters the list to the clients it counts; a second click (or "show all")
      // brings them all back.
      await p2.click('#summary button[data-state="config_refused"]');
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "1\u20135 of 5");
      assert.deepEqual(await p2.$$eval("#records tbody tr[data-client]", (t) => t.map((tr) => tr.dataset.client)),
                       ["12", "13", "14", "15", "16"]);
      assert.equal(askedStates[askedStates.length - 1], "config_refused");
      assert.equal(await p2.isVisible("#state-filter"), true);
      assert.equal(await p2.textContent("#state-filter-name"), "configuration refused");
      assert.equal(await p2.getAttribute('#summary button[data-state="config_refused"]', "aria-pressed"), "true");
      assert.match(await p2.textContent('#records tbody tr[data-client="12"] td:nth-child(10)'),
                   /^backing off, configuration refused, no configuration yet \(next try 00:00:03 -03:00\)$/);
      await p2.click('#summary button[data-state="backing_off"]');  // another count: that one
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "1\u201320 of 20");
      await p2.click("#state-filter-clear");
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "1\u2013100 of 250");
      assert.equal(await p2.isVisible("#state-filter"), false);
      await p2.click('#summary button[data-state="not_tested"]');
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "1\u2013100 of 247");
      await p2.click('#summary button[data-state="not_tested"]');
      await p2.waitForFunction(() => document.getElementById("page-info").textContent === "1\u2013100 of 250");

      // Columns sort the page shown; the order survives the page's refresh.
      const ids = () => p2.$$eval("#records tbody tr[data-client]", (t) => t.map((tr) => +tr.dataset.client));
      const idHead = p2.locator('#records th[data-key="clienteid"]');
      await idHead.click();
      assert.equal(await idHead.getAttribute("aria-sort"), "ascending");
      let order = await ids();
      assert.deepEqual(order, order.slice().sort((a, b) => a - b));
      await idHead.click();
      assert.equal(await idHead.getAttribute("aria-sort"), "descending");
      order = await ids();
      assert.equal(order[0], 108);
      assert.deepEqual(order, order.slice().sort((a, b) => b - a));
      const ageHead = p2.locator('#records th[data-key="age_s"]');
      await ageHead.click();  // never fetched first, in the agent's order
      order = await ids();
      assert.deepEqual([order[0], order[1], order[order.length - 1]], [10, 11, 9]);
      await ageHead.click();  // the oldest record first
      assert.deepEqual((await ids()).slice(0, 3), [9, 10, 11]);
      const nameHead = p2.locator('#records th[data-key="nome"]');
      await nameHead.click();
      await nameHead.click();
      assert.deepEqual((await ids()).slice(0, 2), [99, 98]);  // "Loja 99" after "Loja 108" as text
      await p2.waitForTimeout(3500);
      assert.deepEqual((await ids()).slice(0, 2), [99, 98]);
      assert.equal(await idHead.getAttribute("aria-sort"), null);
      await idHead.click();
      assert.deepEqual((await ids()).slice(0, 2), [9, 10]);

      // The client view: the account of the client clicked, each race a timeline, the winner
      // marked, every text from the data shown as text.
      await p2.evaluate(() => window.scrollTo(0, 0));
      await p2.click('#records tbody tr[data-client="9"]');
      await p2.waitForFunction(() => document.querySelectorAll('#cv-races .race[data-race="web"] tbody tr').length === 5);
      // Below a page of 100 clients, the account is brought into view when it opens: its
      // heading and the start of its races on the screen, the list scrolled away.
      await p2.waitForFunction(() => {
        const r = document.getElementById("client-view").getBoundingClientRect();
        return r.top >= -2 && r.top < window.innerHeight - 200;
      }, null, { timeout: 5000 }).catch(async (e) => {
        throw new Error(e.message + ": " + await p2.evaluate(() => JSON.stringify(
            [document.getElementById("client-view").getBoundingClientRect(), window.innerHeight, window.scrollY])));
      });
      assert.ok(await p2.evaluate(() => window.scrollY > 1000));
      const timeline = await p2.$$eval('#cv-races .race[data-race="web"] tbody tr', (trs) =>
          trs.map((tr) => [tr.className, tr.dataset.kind, tr.cells[1] ? tr.cells[1].textContent : "",
                           tr.cells[2] ? tr.cells[2].textContent : ""]));
      // In the order the candidates started; the "more" line ends the list.
      assert.deepEqual(timeline.map((r) => r[1]), ["detected", "configured", "relay", "vpn", "vpn"]);
      const winner = timeline.filter((r) => r[0] === "winner");
      assert.equal(winner.length, 1);
      assert.deepEqual(winner[0].slice(1), ["relay", evil, "ok"]);
      assert.deepEqual(timeline[1].slice(1), ["configured", "<script>window.__pwned=1</script>", "refused"]);
      assert.equal(timeline[0][0], "lost");
      assert.match(await p2.textContent('#cv-races .race[data-race="web"] tr.more'), /4984 more/);
      assert.match(await p2.textContent('#cv-races .race[data-race="web"] .race-facts'), /first pass/);
      assert.equal(await p2.textContent("#cv-name"), evil);
      assert.equal(await p2.$$eval("#cv-errors div", (d) => d.length), 2);
      assert.equal(await p2.$$eval('#cv-races .race[data-race="video"] tbody tr', (t) => t.length), 0);
      assert.equal(await p2.$$eval("#client-view script, #client-view img, #summary img, #facts img, #records img",
                                   (e) => e.length), 0);
      assert.equal(await p2.evaluate(() => window.__pwned), undefined);

      // A race as a LAN gives it: an 8 ms pass beside a 5 s time-out still running at the
      // decision, and a relay that was not needed.
      const race10 = { clienteid: 10, refresh: null, races: { video: {
        started: "2026-01-01T00:00:00-03:00", decided: "2026-01-01T00:00:00.015-03:00", decided_after_ms: 15,
        winner: { kind: "detected", address: "10.0.0.5" }, why: "first_pass", candidates: [
          { kind: "detected", address: "10.0.0.5", start_ms: 0, result: "ok", duration_ms: 8, detail: "",
            planned_start_ms: 0, running_at_decision: false },
          { kind: "configured", address: "10.9.9.9", start_ms: 0, result: "timeout", duration_ms: 5000,
            detail: "timed out", planned_start_ms: 0, running_at_decision: true },
          { kind: "relay", address: "relay1", start_ms: 0, result: "not_started", duration_ms: 0,
            detail: "not needed: detected 10.0.0.5 passed at 8 ms", planned_start_ms: 250, running_at_decision: false },
          { kind: "detected", address: "10.0.0.5", start_ms: 8, result: "ok", duration_ms: 7,
            detail: "second probe", planned_start_ms: 0, running_at_decision: false },
        ] } } };
      await p2.route((u) => u.pathname === "/clients/10", (route) =>
          route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(race10) }));
      await p2.click('#records tbody tr[data-client="10"]');
      await p2.waitForFunction(() => document.querySelectorAll('#cv-races .race[data-race="video"] tbody tr').length === 4);
      const geo = await p2.$$eval('#cv-races .race[data-race="video"] tbody tr', (trs) => trs.map((tr) => {
        const track = tr.querySelector(".track").getBoundingClientRect();
        const span = tr.querySelector(".span");
        const mark = tr.querySelector(".decision");
        const s = span ? span.getBoundingClientRect() : null;
        return { kind: tr.dataset.kind, running: tr.dataset.running === "1", cls: tr.className,
                 cells: Array.from(tr.cells, (td) => td.textContent),
                 width: track.width, spanLeft: s ? s.left - track.left : null, spanWidth: s ? s.width : null,
                 planned: span ? span.classList.contains("planned") : false,
                 mark: mark ? mark.getBoundingClientRect().left - track.left : null };
      }));
      // The rows in the order they started (the unneeded relay by its planned start, last).
      assert.deepEqual(geo.map((g) => g.kind), ["detected", "configured", "detected", "relay"]);
      const [pass, slow, again, relay] = geo;
      // A logarithmic scale: the 8 ms pass takes a good part of the line beside 5 s.
      assert.ok(pass.spanWidth >= 0.15 * pass.width, JSON.stringify(pass));
      assert.ok(slow.spanWidth > 0.9 * slow.width, JSON.stringify(slow));
      // The decision, at 15 ms, is marked on every row, after the second probe began.
      for (const g of geo) {
        assert.ok(g.mark !== null, "no decision mark on " + g.kind);
        assert.ok(Math.abs(g.mark - geo[0].mark) < 1, "decision marks differ");
      }
      assert.ok(pass.mark >= pass.spanLeft + pass.spanWidth - 1, JSON.stringify(pass));
      assert.ok(pass.mark > again.spanLeft && pass.mark < 0.5 * pass.width, JSON.stringify(again));
      assert.match(await p2.textContent('#cv-races .race[data-race="video"] .race-facts'), /\(after 15 ms\)/);
      // Still running at the decision: marked; never started: its plan and why not.
      assert.deepEqual(geo.filter((g) => g.running).map((g) => g.cells[1]), ["10.9.9.9"]);
      assert.equal(slow.cells[2], "timeout (still running at the decision)");
      assert.equal(relay.cells[3], "planned 250 ms");
      assert.equal(relay.cells[5], "not needed: detected 10.0.0.5 passed at 8 ms");
      assert.equal(relay.planned, true);
      assert.equal(pass.cls, "winner");
      // The "why" values are explained beside the races.
      for (const why of ["first_pass", "decision_order", "second_probe"]) {
        const dd = await p2.$eval('#why-legend dt[data-why="' + why + '"] + dd', (d) => d.textContent.trim());
        assert.ok(dd.length > 20, why);
      }
      if (SCREENSHOT) {
        // For the README: the account open, and the top of the page with the counts.
        await p2.locator("#client-view").screenshot({ path: SCREENSHOT.replace(/\.png$/, "") + "_client.png" });
        await p2.evaluate(() => window.scrollTo(0, 0));
        await p2.screenshot({ path: SCREENSHOT.replace(/\.png$/, "") + "_top.png" });
      }

      // 420 px wide: the page never gets wider than the screen; wide tables scroll in their box.
      await p2.setViewportSize({ width: 420, height: 900 });
      await p2.waitForTimeout(200);
      const widths = await p2.evaluate(() => ({ page: document.documentElement.scrollWidth,
        view: document.getElementById("client-view").getBoundingClientRect().right }));
      assert.ok(widths.page <= 420, JSON.stringify(widths));
      assert.ok(widths.view <= 420, JSON.stringify(widths));
      assert.ok(await p2.isVisible('#summary button[data-state="fresh"]'));
      if (SCREENSHOT) {
        await p2.evaluate(() => window.scrollTo(0, 0));
        await p2.screenshot({ path: SCREENSHOT.replace(/\.png$/, "") + "_narrow.png" });
      }
      await p2.close();
    });

    await check("device list pages: a page of 100 at a time, asked by offset and limit", async () => {
      // 150 devices behind the browser's own routing; the page asks for one slice at a time.
      const all = [];
      for (let i = 0; i < 150; i++) {
        all.push({ ip: "10.0." + Math.floor(i / 100) + "." + (i % 100 + 1), mac: "", vendor: "",
                   seen_by: ["broadcast"], onvif_name: "", first_seen: "", first_seen_ms: i,
                   last_seen: "", last_seen_ms: null });
      }
      const asked = [];
      const p4 = await browser.newPage();
      p4.setDefaultTimeout(WAIT_MS);
      await p4.route((u) => u.pathname === "/status.json", (route) => {
        const u = new URL(route.request().url());
        const off = parseInt(u.searchParams.get("offset") || "0", 10);
        const lim = parseInt(u.searchParams.get("limit") || "500", 10);
        asked.push([off, lim]);
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
          identity: { client_id: 5, client_name: "x", dev_id: 6, id_show: "" }, role: "server",
          scan_requested: { devices: false, onvif: false, arp: false },
          devices: all.slice(off, off + lim), devices_total: all.length, devices_offset: off,
          agent: null, summary: null }) });
      });
      await p4.goto(OPERATOR + "/");
      await p4.waitForFunction(() => document.getElementById("dev-page-info").textContent === "1\u2013100 of 150");
      assert.equal(await p4.textContent("#dev-count"), "(150)");
      assert.equal(await p4.$$eval("#devices tbody tr", (t) => t.length), 100);
      assert.deepEqual(asked[0], [0, 100]);
      assert.equal(await p4.isDisabled("#dev-page-prev"), true);
      await p4.click("#dev-page-next");
      await p4.waitForFunction(() => document.getElementById("dev-page-info").textContent === "101\u2013150 of 150");
      assert.equal(await p4.$$eval("#devices tbody tr", (t) => t.length), 50);
      assert.equal(await p4.isDisabled("#dev-page-next"), true);
      const ips = await p4.$$eval("#devices tbody tr", (trs) => trs.map((tr) => tr.cells[0].textContent));
      assert.deepEqual(ips.slice().sort(), all.slice(100).map((d) => d.ip).sort());
      // The page shown stays across the page's own refresh.
      await p4.waitForTimeout(3500);
      assert.equal(await p4.textContent("#dev-page-info"), "101\u2013150 of 150");
      await p4.click("#dev-page-prev");
      await p4.waitForFunction(() => document.getElementById("dev-page-info").textContent === "1\u2013100 of 150");
      await p4.close();
    });

    await check("device events panel: the agent's events in its order, texts as text", async () => {
      const evil = '<img src=x onerror="window.__pwned=1">';
      const crafted = [
        { event: "device_mac_changed", time: "2026-01-01T00:00:02Z", ip: "10.0.0.5",
          mac: "02:00:00:00:00:02", old_mac: "02:00:00:00:00:01", vendor: evil, name: evil,
          source: "arp", _server_id: 6, _server_clienteid: 5 },
        { event: "device_new", time: "2026-01-01T00:00:01Z", ip: "10.0.0.5",
          mac: "02:00:00:00:00:01", vendor: "", name: "host", source: "icmp",
          _server_id: 6, _server_clienteid: 5 },
      ];
      const p3 = await browser.newPage();
      p3.setDefaultTimeout(WAIT_MS);
      await p3.route("**/events", (route) =>
          route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(crafted) }));
      await p3.goto(OPERATOR + "/");
      await p3.waitForFunction(() => document.querySelectorAll("#events tbody tr[data-event]").length === 2);
      const rows = await p3.$$eval("#events tbody tr", (trs) =>
          trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
      assert.deepEqual(rows[0], ["2026-01-01 00:00:02 +00:00", "device_mac_changed", "10.0.0.5",
                                 "02:00:00:00:00:02", "02:00:00:00:00:01", evil, evil, "arp"]);
      assert.deepEqual(rows[1].slice(1, 5), ["device_new", "10.0.0.5", "02:00:00:00:00:01", ""]);
      assert.equal(await p3.textContent("#ev-count"), "(2)");
      assert.equal(await p3.$$eval("#events tbody img", (e) => e.length), 0);
      assert.equal(await p3.evaluate(() => window.__pwned), undefined);
      await p3.close();
      // The running agent's own list is what the main page shows.
      const live = (await getJson(OPERATOR + "/events")).body;
      assert.ok(Array.isArray(live));
      await page.waitForFunction(
          (n) => document.getElementById("ev-count").textContent === "(" + n + ")", live.length);
    });

    if (SCREENSHOT) {
      await page.screenshot({ path: SCREENSHOT, fullPage: true });
      console.log("screenshot: " + SCREENSHOT);
    }
  } finally {
    await browser.close();
  }
  if (failures.length) {
    console.log(failures.length + " check(s) failed");
    process.exit(1);
  }
  console.log("all checks passed");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
