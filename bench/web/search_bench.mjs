// Search benchmark for the web client: from the last keystroke in the
// search box to the hits drawn.
//
//   node bench/web/search_bench.mjs [--sessions N] [--turns N] [--runs N]
//                                   [--delay MS] [--client DIR] [--keep]
//
// Starts build/tessiv on an empty data directory and fills its history
// through the API (POST /api/sessions/import): --sessions conversations
// (default 1000) of --turns answered turns each (default 10), questions and
// Markdown answers of about 1 KB, in English and Chinese, each turn with a
// word of its own. Waits until the program says its search index is
// complete, opens the client in headless Chromium, and types each query of
// QUERIES into the search box (Ctrl+K) key by key, --delay ms apart
// (default 60, a quick typist), --runs times (default 5), the queries in
// turn. The page measures, for the query typed last:
//   keystroke → drawn  from the last keystroke in the box (its input event)
//                      to the frame that draws the list answering that query;
//   pause              last keystroke → the request leaving (the client waits
//                      for typing to pause before it asks);
//   request            the request, from leaving to its last byte;
//   drawing            its last byte → the frame that draws the hits.
// The target is 100 ms from the keystroke to the drawn hits; the client's
// pause alone is SEARCH_DEBOUNCE_MS (app/web/src/stores/search.ts), so the
// figure after the pause (request + drawing) is printed against it too.
// --client DIR serves the client's files from DIR instead of the program's
// embedded ones (e.g. app/web/dist after npm run build). Uses playwright-core
// from app/web/node_modules and Debian's /usr/bin/chromium; every process it
// starts is ended and the temporary directory removed (--keep keeps it).
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { cpus, loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { App, TOPICS, children, fail, freePort, waitFor, runBench } from "./stream_bench_app.mjs";
import { routeClient } from "./stream_bench_page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const webRoot = join(repo, "app/web");
const TESSIV = process.env.TESSIV_BINARY || join(repo, "build/tessiv");
const CHROMIUM = "/usr/bin/chromium";
const WATCHDOG_MS = 1_800_000;
const TARGET_MS = 100;

// What is typed: a word in many conversations, a word in one turn (the
// marker of session 7, turn 3), two words, and Chinese.
const rareWord = (s, t) => `kw${s}x${t}q`;
const QUERIES = ["migrations", rareWord(7, 3), "retries budget", "数据库"];

function parseArgs(argv) {
  const o = { sessions: 1000, turns: 10, runs: 5, delay: 60, client: null, keep: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--keep") {
      o.keep = true;
      continue;
    }
    const m = /^--(sessions|turns|runs|delay|client)(?:=(.*))?$/.exec(a);
    if (!m) usage(`unknown argument ${a}`);
    const v = m[2] ?? argv[++i];
    if (v === undefined) usage(`${a} needs a value`);
    if (m[1] === "client") {
      o.client = resolve(v);
      continue;
    }
    const n = Number(v);
    if (!Number.isInteger(n) || n < (m[1] === "delay" ? 0 : 1)) usage(`bad ${a} ${v}`);
    o[m[1]] = n;
  }
  if (o.sessions < 8 || o.turns < 3) usage("--sessions must be at least 8 and --turns at least 3 (the rare word's turn)");
  return o;
}

function usage(msg) {
  console.error(`search_bench: ${msg}`);
  console.error("usage: node bench/web/search_bench.mjs [--sessions N] [--turns N] [--runs N] [--delay MS] [--client DIR] [--keep]");
  process.exit(2);
}

const opts = parseArgs(process.argv.slice(2));

// ---- history ----

// One conversation as an import document: `turns` question and answer
// pairs on one path.
function conversation(s, turns, t0) {
  const messages = [];
  for (let t = 1; t <= turns; t++) {
    const topic = TOPICS[(s + t) % TOPICS.length];
    const at = t0 + t * 60_000;
    const q = `Question ${t} of chat ${s}: how do I handle ${topic} in a small service? (${rareWord(s, t)})`;
    const a =
      `## ${topic}\n\nFor ${topic}, start from what the service must guarantee. Keep the first version simple, ` +
      `measure it under a realistic load, and only then add the moving parts that the numbers ask for.\n\n` +
      `- write the limits down and test them\n- errors say **what** failed and *why*\n- retries need a budget\n\n` +
      `数据库迁移和重试策略要先写清楚限制，再在真实负载下测量。每次只改一处，记录结果。\n\n` +
      `Most problems come from doing the clever thing before the plain thing works (${topic}, turn ${t}).`;
    messages.push(
      { id: `q${t}`, role: "user", content: q, createdAt: at, parentId: t === 1 ? null : `a${t - 1}`, selectedChildId: `a${t}`, files: [] },
      {
        id: `a${t}`,
        role: "assistant",
        createdAt: at + 2000,
        parentId: `q${t}`,
        selectedChildId: t < turns ? `q${t + 1}` : null,
        blocks: [{ type: "text", text: a }],
        status: "done",
        thinking: false,
        search: false,
      },
    );
  }
  return { title: `Chat ${s} about ${TOPICS[s % TOPICS.length]}`, createdAt: t0, updatedAt: t0 + (turns + 1) * 60_000, messages };
}

// Imports the history, four requests at a time.
async function fill(app, o) {
  const t0 = Date.now() - 90 * 86_400_000;
  let next = 0;
  const worker = async () => {
    while (next < o.sessions) {
      const s = next++;
      await app.api("POST", "/api/sessions/import", conversation(s, o.turns, t0 + s * 3_600_000));
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
}

// Waits until the program's index is complete and finds the rare word.
async function waitIndexed(app) {
  const q = encodeURIComponent(rareWord(7, 3));
  return waitFor(
    async () => {
      const r = await app.api("GET", `/api/search?q=${q}&limit=5`);
      return r && r.indexing === false && r.results.length > 0;
    },
    600_000,
    "the search index to be complete",
  );
}

// ---- the measured typing ----

// In the page: resolves, for `query`, the timings of the list that answers
// it (see the top of the file). Installed before the query is typed.
function probe(query) {
  return new Promise((resolve, reject) => {
    const input = document.querySelector(".search-input");
    if (!input) return reject(new Error("no search box"));
    // The last keystroke: its input event (typed characters outside ASCII
    // come as text input, without a keydown).
    let lastKey = 0;
    const onKey = () => (lastKey = performance.now());
    input.addEventListener("input", onKey, true);
    const answered = () => {
      const el = document.querySelector(".search-results");
      return el && el.getAttribute("data-query") === query && el.getAttribute("aria-busy") !== "true" ? el : null;
    };
    const done = () => {
      mo.disconnect();
      clearTimeout(timer);
      // The frame that draws what the DOM holds now.
      requestAnimationFrame(() => {
        const drawn = performance.now();
        input.removeEventListener("input", onKey, true);
        const req = performance
          .getEntriesByType("resource")
          .filter((e) => {
            const u = new URL(e.name);
            return u.pathname === "/api/search" && u.searchParams.get("q") === query;
          })
          .pop();
        const el = answered();
        resolve({
          lastKey,
          drawn,
          sent: req ? req.startTime : NaN,
          received: req ? req.responseEnd : NaN,
          hits: el ? el.querySelectorAll('[role="option"]').length : 0,
        });
      });
    };
    const mo = new MutationObserver(() => {
      if (lastKey > 0 && answered()) done();
    });
    mo.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-query", "aria-busy"] });
    const timer = setTimeout(() => {
      mo.disconnect();
      reject(new Error(`no hits drawn for ${JSON.stringify(query)} within 10 s`));
    }, 10_000);
  });
}

async function typeQuery(page, query, delay) {
  const box = page.locator(".search-input");
  await box.fill("");
  await page.waitForTimeout(300); // nothing pending from the last query
  await page.evaluate(() => performance.clearResourceTimings());
  const result = page.evaluate(probe, query);
  await box.pressSequentially(query, { delay });
  const r = await result;
  return {
    total: r.drawn - r.lastKey,
    pause: r.sent - r.lastKey,
    request: r.received - r.sent,
    drawing: r.drawn - r.received,
    hits: r.hits,
  };
}

function stats(xs) {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (s.length === 0) return { median: NaN, p95: NaN, max: NaN };
  const at = (p) => s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)];
  return { median: at(0.5), p95: at(0.95), max: s[s.length - 1] };
}

const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(0)} ms` : "n/a");

async function measure(browser, app, o) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    if (o.client) await routeClient(context, app, o.client);
    const page = await context.newPage();
    await page.goto(`${app.url}/auth?t=${encodeURIComponent(app.token)}`);
    // Loaded again: the page the admission link redirects to is not routed
    // to --client.
    await page.goto(`${app.url}/`);
    await page.locator(".session-item").first().waitFor({ timeout: 30_000 });
    if ((await page.locator(".search-input").count()) === 0) fail("the client has no search box (an older build? see --client)");
    await page.keyboard.press("Control+k");
    // One query first, not measured: the first request warms the program.
    await typeQuery(page, "warm up", 0);
    const rows = new Map(QUERIES.map((q) => [q, []]));
    for (let run = 0; run < o.runs; run++) {
      for (const q of QUERIES) rows.get(q).push(await typeQuery(page, q, o.delay));
    }
    return rows;
  } finally {
    await context.close();
  }
}

// ---- main ----

let tmp = null;
let browser = null;
let app = null;

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  if (app) await app.stop().catch(() => {});
  app = null;
  for (const p of [...children]) await p.stop().catch(() => {});
  if (tmp && !opts.keep) rmSync(tmp, { recursive: true, force: true });
  tmp = null;
}

process.on("exit", () => {
  for (const p of children) {
    try {
      p.child.kill("SIGKILL");
    } catch {
      // already gone
    }
  }
});
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    console.error(`search_bench: ${sig}, cleaning up`);
    cleanup().finally(() => process.exit(130));
  });
}

function debounceMs() {
  const src = readFileSync(join(webRoot, "src/stores/search.ts"), "utf8");
  const m = /SEARCH_DEBOUNCE_MS\s*=\s*(\d+)/.exec(src);
  return m ? Number(m[1]) : NaN;
}

async function main() {
  for (const [what, p] of [
    ["the program", TESSIV],
    ["Chromium", CHROMIUM],
  ]) {
    if (!existsSync(p)) fail(`${what} is missing: ${p}${p === CHROMIUM ? " (install Debian's chromium)" : " (build it: scripts/build tessiv)"}`);
  }
  if (opts.client && !existsSync(join(opts.client, "index.html"))) fail(`--client ${opts.client} has no index.html`);
  const require = createRequire(join(webRoot, "package.json"));
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (e) {
    fail(`playwright-core not found under ${webRoot}/node_modules (npm install there): ${e.message}`);
  }
  tmp = mkdtempSync(join(tmpdir(), "search-bench-"));
  app = new App(TESSIV, join(tmp, "data"), await freePort());
  await app.start();
  const f0 = Date.now();
  await fill(app, opts);
  const fillMs = Date.now() - f0;
  const i0 = Date.now();
  await waitIndexed(app);
  const indexMs = Date.now() - i0;

  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const pause = debounceMs();
  console.log(
    `search in headless Chromium ${browser.version()}: ${opts.sessions} conversations of ${opts.turns} turns ` +
      `(imported in ${(fillMs / 1000).toFixed(1)} s, index complete ${(indexMs / 1000).toFixed(1)} s later), ` +
      `keys ${opts.delay} ms apart, ${opts.runs} runs`,
  );
  console.log(`load average ${loadavg().map((l) => l.toFixed(1)).join(" ")} on ${cpus().length} CPUs`);
  if (opts.client) console.log(`note: the client's files come from ${opts.client}, not from the program`);
  const rows = await measure(browser, app, opts);

  console.log();
  console.log("query                   hits   keystroke → drawn (median / max)   pause    request   drawing");
  const all = { total: [], after: [] };
  for (const [q, rs] of rows) {
    const total = stats(rs.map((r) => r.total));
    all.total.push(...rs.map((r) => r.total));
    all.after.push(...rs.map((r) => r.request + r.drawing));
    const med = (k) => ms(stats(rs.map((r) => r[k])).median);
    console.log(
      `${JSON.stringify(q).padEnd(22)} ${String(rs[0].hits).padStart(5)}   ${`${ms(total.median)} / ${ms(total.max)}`.padEnd(33)}  ` +
        `${med("pause").padStart(7)}  ${med("request").padStart(8)}  ${med("drawing").padStart(8)}`,
    );
  }
  const total = stats(all.total);
  const after = stats(all.after);
  console.log();
  console.log(`keystroke → drawn        median ${ms(total.median)}, p95 ${ms(total.p95)}, max ${ms(total.max)}  (target ≤ ${TARGET_MS} ms)`);
  console.log(`after the pause          median ${ms(after.median)}, p95 ${ms(after.p95)}, max ${ms(after.max)}  (request + drawing)`);
  console.log(`the client's pause       ${Number.isFinite(pause) ? `${pause} ms` : "unknown"} after the last key (SEARCH_DEBOUNCE_MS)`);
  if (total.p95 > TARGET_MS) {
    const why = Number.isFinite(pause) && pause >= TARGET_MS ? ` (the pause alone is ${pause} ms)` : "";
    console.log(`target missed: p95 keystroke → drawn is ${ms(total.p95)}${why}`);
  }
}

await runBench("search_bench", { main, cleanup, watchdogMs: WATCHDOG_MS, app: () => app });
