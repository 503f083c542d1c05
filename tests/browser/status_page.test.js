// Browser test of the operator's status page against a running agent: a real Chromium loads
// the page from the operator listener and must show what the agent itself reports (identity,
// device list, clients and device events, as its API serves them), sort the device table on a
// header click, page the devices, open a client's account, page and filter the clients, obey its own
// Content-Security-Policy, and get the scan request accepted.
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
      const now = (await getJson(OPERATOR + "/status.json")).body;
      if (!now.devices || now.devices.length === 0) {
        await page.waitForFunction(() => document.querySelector("#devices td.empty") !== null);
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
                 redis_master: evil,
                 sqlite: "on", last_fetch_error: { at: "2026-01-01T00:00:00Z", clienteid: 9, error: evil } },
        summary: { total: 250, direct: 1, vpn: 1, relay: 1, cloud: 0, not_reached: 0, not_tested: 247 },
      };
      // 250 clients: the first three with each way of being reached, the first named as markup.
      const clients = [];
      for (let i = 0; i < 250; i++) {
        clients.push({ clienteid: 9 + i, nome: i === 0 ? evil : "Loja " + (9 + i), servertype: "local",
          age_s: i === 0 ? 42 : null,
          web: { address: "10.0.0." + (i % 250), via: ["relay", "vpn", "direct"][i] || null },
          video: { address: "", via: null }, refresh: i === 0 ? "ok" : "fetch_failed" });
      }
      const clientsRoute = (route) => {
        const u = new URL(route.request().url());
        const q = (u.searchParams.get("q") || "").toLowerCase();
        const off = parseInt(u.searchParams.get("offset") || "0", 10);
        const lim = parseInt(u.searchParams.get("limit") || "500", 10);
        const hit = clients.filter((c) => !q || String(c.clienteid).includes(q) || c.nome.toLowerCase().includes(q));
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
      assert.equal(await p2.textContent("#fact-redis"), "off (" + evil + ")");  // the master, as text
      assert.equal(await p2.$$eval("#devices tbody img, #records tbody img, #identity b, #fact-redis img",
                                   (e) => e.length), 0);
      assert.equal(await p2.evaluate(() => window.__pwned), undefined);
      // The list: one page of 100, the via kinds, the summary line, paging and the filter.
      await p2.waitForFunction(() => document.querySelectorAll("#records tbody tr[data-client]").length === 100);
      const vias = await p2.$$eval("#records tbody tr", (trs) =>
          trs.slice(0, 4).map((tr) => [tr.cells[4].textContent, tr.cells[8].textContent]));
      assert.deepEqual(vias, [["relay", "42 s"], ["VPN", "never fetched"], ["direct", "never fetched"],
                              ["not tested", "never fetched"]]);
      assert.equal(await p2.textContent("#summary"),
                   "250 clients: 1 direct, 1 VPN, 1 relay, 0 cloud, 0 not reached, 247 not tested");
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

      // The client view: the account of the client clicked, each race a timeline, the winner
      // marked, every text from the data shown as text.
      await p2.click('#records tbody tr[data-client="9"]');
      await p2.waitForFunction(() => document.querySelectorAll('#cv-races .race[data-race="web"] tbody tr').length === 5);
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
      if (SCREENSHOT) await p2.screenshot({ path: SCREENSHOT.replace(/\.png$/, "") + "_client.png", fullPage: true });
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
      assert.deepEqual(rows[0], ["2026-01-01T00:00:02Z", "device_mac_changed", "10.0.0.5",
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
