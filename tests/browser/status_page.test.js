// Browser test of the operator's status page against a running agent: a real Chromium loads
// the page from the operator listener and must show what the agent itself reports (identity,
// device list, connection records and device events, as its API serves them), sort the device
// table on a header click, obey its own Content-Security-Policy, and get the scan request
// accepted.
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

    await check("connection records are shown, one row per server", async () => {
      const now = (await getJson(OPERATOR + "/status.json")).body;
      const want = now.records.length;
      for (const id of EXPECT_CLIENTS)
        assert.ok(now.records.some((r) => String(r.client_id) === id), "no record for client " + id);
      if (want === 0) {
        await page.waitForFunction(() => document.querySelector("#records td.empty") !== null);
        return;
      }
      await page.waitForFunction(
          (n) => document.querySelectorAll("#records tbody tr[data-client]").length >= n, want * 5);
      const rows = await page.$$eval("#records tbody tr[data-client]", (trs) => trs.map((tr) => ({
        client: tr.dataset.client,
        server: tr.dataset.server,
        cells: Array.from(tr.cells, (td) => td.textContent),
        cls: tr.cells[5].className,
      })));
      for (const id of EXPECT_CLIENTS) {
        const mine = rows.filter((r) => r.client === id);
        assert.deepEqual(mine.map((r) => r.server).sort(),
                         ["acesso", "mirvo", "pelto", "tarsel", "webserver"]);
        for (const r of mine) {
          assert.ok(["direct", "vpn", "relay"].includes(r.cells[4]), r.cells[4]);
          const code = parseInt(r.cells[5], 10);
          if ([0, 1, 3].includes(code)) assert.equal(r.cls, "r" + code, JSON.stringify(r));
          assert.notEqual(r.cells[6], "", "age of record is empty");
        }
      }
      if (API) {
        // Every client of the API's connection table has rows on the page.
        const infos = (await getJson(API + "/zebdevs/DevicesConInfos.QORT")).body;
        const list = Array.isArray(infos) ? infos : Object.values(infos || {}).find(Array.isArray) || [];
        for (const rec of list) {
          const id = String(rec && rec.cliente ? rec.cliente.id : "");
          if (id) assert.ok(rows.some((r) => r.client === id), "API record " + id + " not shown");
        }
      }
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
        records: [{ client_id: 9, client_name: evil, age_of_data: "", age_seconds: 42, servers: [
          { server: "webserver", address: "https://w", via: "relay", result: 0 },
          { server: "acesso", address: "10.1.1.1", via: "vpn", result: 1 },
          { server: "mirvo", address: "", via: "direct", result: 3 },
        ] }],
      };
      const p2 = await browser.newPage();
      p2.setDefaultTimeout(WAIT_MS);
      await p2.route("**/status.json", (route) =>
          route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(crafted) }));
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
      const results = await p2.$$eval("#records tbody tr", (trs) =>
          trs.map((tr) => [tr.cells[4].textContent, tr.cells[5].textContent, tr.cells[5].className,
                           getComputedStyle(tr.cells[5]).backgroundColor, tr.cells[6].textContent]));
      assert.deepEqual(results.map((r) => r.slice(0, 3)), [
        ["relay", "0 reached", "r0"], ["vpn", "1 failed", "r1"], ["direct", "3 not tested", "r3"]]);
      assert.equal(new Set(results.map((r) => r[3])).size, 3, "result colours are not distinct");
      assert.equal(results[0][4], "42 s");
      await p2.close();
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
