// Streaming benchmark for the web client.
//
//   node bench/web/stream_bench.mjs [--runs N] [--turns N] [--tokens N]
//                                   [--interval MS] [--seed db|api] [--verbose]
//                                   [--client DIR] [--profile FILE.cpuprofile]
//                                   [--scroll-ms MS] [--trace FILE.json]
//
// 1. Bundle sizes of app/web/dist as it was last built (nothing is built
//    here): the entry script index.html loads (raw and gzip), its CSS
//    (gzip), and the chunks loaded on demand (count and gzip total).
// 2. Streaming in a real browser: starts build/tessiv on a temporary data
//    directory with the fake LLM service (build/testsupport/
//    fake_llm_server), seeds a session of --turns answered turns (written
//    into chatsvr.db while the program is stopped, or sent one by one
//    through the API with --seed api), opens it in headless Chromium and
//    asks through the composer for --tokens tokens, --interval ms apart.
//    The page measures with requestAnimationFrame, the long-task observer
//    and a mutation observer: frames per second and frame times while the
//    answer streams, and the time from the first delta on the event feed
//    to the last token in the DOM. An empty session is measured the same
//    way as the baseline. --verbose lists where the long frames fell.
//    Before asking, each session is scrolled up from its end for
//    --scroll-ms (default 4000) at 60 px a frame; the empty session gives
//    the idle page's frame rate as the baseline. Opening counts, in the
//    page, from the navigation's start to the first frame in which the last
//    answer is drawn and on screen (rows far from it may still wait); its
//    long tasks are counted until every row is mounted.
//    Frames are the page's requestAnimationFrame callbacks: their times are
//    the starts of the frames Chromium produced. Headless Chromium begins a
//    frame every 16.7 ms (60 Hz, printed as the page's frame rate), so a
//    frame rate of 60 is no frame missed; a gap of k frame intervals counts
//    k - 1 dropped frames. The targets are printed beside the figures.
//
// The page is the client embedded in build/tessiv; a note is printed when
// it is not the build in app/web/dist. --client DIR serves the client's
// files from DIR instead (routed in the browser; the API stays the
// program's), e.g. an unminified build for profiling. --profile writes a
// CPU profile of the page while it streams into the seeded session and
// prints the functions with the most self time. --trace writes Chromium
// traces of opening the seeded session and of the scroll (FILE.open.json,
// FILE.scroll.json, for the DevTools performance panel) and prints where
// the main thread's time went (stream_bench_trace.mjs). Uses playwright-core from
// app/web/node_modules and Debian's /usr/bin/chromium. Every process it
// starts is ended and the temporary directory removed, also on failure.
// The processes and seeding are in stream_bench_app.mjs, the in-page probe
// and the figures in stream_bench_page.mjs.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { cpus, loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { App, Proc, checkSeeded, children, fail, freePort, seedApi, seedDb, waitFor, runBench } from "./stream_bench_app.mjs";
import { measure } from "./stream_bench_page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const webRoot = join(repo, "app/web");
const distDir = join(webRoot, "dist");
const TESSIV = process.env.TESSIV_BINARY || join(repo, "build/tessiv");
const FAKE_LLM = process.env.FAKE_LLM_BINARY || join(repo, "build/testsupport/fake_llm_server");
const CHROMIUM = "/usr/bin/chromium";
const TEST_KEY = "test-key"; // the key the fake service accepts
const WATCHDOG_MS = 280_000;

// ---- options ----

function parseArgs(argv) {
  const o = { runs: 1, turns: 200, tokens: 2000, interval: 10, seed: "db", verbose: false, client: null, profile: null, trace: null, scrollMs: 4000 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--verbose" || a === "-v") {
      o.verbose = true;
      continue;
    }
    const m = /^--(runs|turns|tokens|interval|seed|client|profile|trace|scroll-ms)(?:=(.*))?$/.exec(a);
    if (!m) usage(`unknown argument ${a}`);
    const v = m[2] ?? argv[++i];
    if (v === undefined) usage(`${a} needs a value`);
    if (m[1] === "client" || m[1] === "profile" || m[1] === "trace") {
      o[m[1]] = resolve(v);
    } else if (m[1] === "seed") {
      if (v !== "db" && v !== "api") usage("--seed is db or api");
      o.seed = v;
    } else {
      const n = Number(v);
      if (!Number.isInteger(n) || n < (m[1] === "interval" || m[1] === "turns" ? 0 : 1)) usage(`bad ${a} ${v}`);
      o[m[1] === "scroll-ms" ? "scrollMs" : m[1]] = n;
    }
  }
  return o;
}

function usage(msg) {
  console.error(`stream_bench: ${msg}`);
  console.error("usage: node bench/web/stream_bench.mjs [--runs N] [--turns N] [--tokens N] [--interval MS] [--seed db|api] [--verbose]\n" +
      "         [--client DIR] [--profile FILE.cpuprofile] [--scroll-ms MS] [--trace FILE.json]");
  process.exit(2);
}

const opts = parseArgs(process.argv.slice(2));

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

// ---- 1. bundle sizes ----

// The scripts and styles index.html loads, and every other chunk.
function bundleSizes() {
  const indexPath = join(distDir, "index.html");
  if (!existsSync(indexPath)) {
    console.error(`stream_bench: ${indexPath} is missing; build the client first (cd app/web && npm run build)`);
    process.exit(1);
  }
  const html = readFileSync(indexPath, "utf8");
  const entrySrc = /<script\b[^>]*type="module"[^>]*\bsrc="([^"]+)"/.exec(html)?.[1];
  if (!entrySrc) fail(`no module script in ${indexPath}`);
  const preloads = [...html.matchAll(/<link\b[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  const styles = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  const file = (src) => {
    const p = join(distDir, src.replace(/^\//, ""));
    if (!existsSync(p)) fail(`${src} named by index.html is not in ${distDir}`);
    return readFileSync(p);
  };
  const entry = file(entrySrc);
  const initialJs = new Set([entrySrc, ...preloads].map((s) => join(distDir, s.replace(/^\//, ""))));
  const initialCss = new Set(styles.map((s) => join(distDir, s.replace(/^\//, ""))));
  const css = styles.map(file);

  // Every other script and style under dist/ is loaded on demand.
  const walk = (dir) =>
    readdirSync(dir, { withFileTypes: true }).flatMap((d) => (d.isDirectory() ? walk(join(dir, d.name)) : [join(dir, d.name)]));
  const all = walk(distDir);
  const lazyJs = all.filter((p) => /\.m?js$/.test(p) && !initialJs.has(p));
  const lazyCss = all.filter((p) => p.endsWith(".css") && !initialCss.has(p));
  const gz = (b) => gzipSync(b, { level: 9 }).length;
  const lazyJsGz = lazyJs.reduce((n, p) => n + gz(readFileSync(p)), 0);
  const lazyCssGz = lazyCss.reduce((n, p) => n + gz(readFileSync(p)), 0);
  const preloadBytes = preloads.map(file);

  console.log(`bundle (app/web/dist as built, gzip -9)`);
  console.log(`  main entry ${entrySrc}`);
  console.log(`    raw ${kb(entry.length)}  gzip ${kb(gz(entry))}`);
  if (preloadBytes.length > 0) {
    const raw = preloadBytes.reduce((n, b) => n + b.length, 0);
    const g = preloadBytes.reduce((n, b) => n + gz(b), 0);
    console.log(`  chunks preloaded with it: ${preloadBytes.length}, raw ${kb(raw)}  gzip ${kb(g)}`);
  }
  console.log(`  main CSS ${styles.join(", ") || "(none)"}`);
  console.log(`    gzip ${kb(css.reduce((n, b) => n + gz(b), 0))}  (raw ${kb(css.reduce((n, b) => n + b.length, 0))})`);
  console.log(`  on-demand JS chunks: ${lazyJs.length}, gzip total ${kb(lazyJsGz)}`);
  if (lazyCss.length > 0) console.log(`  on-demand CSS files: ${lazyCss.length}, gzip total ${kb(lazyCssGz)}`);
  return { entrySrc };
}

// ---- report ----

// Targets for a session of `turns` turns, beside the figures they judge.
// The empty session's column is the baseline: the idle page's frame rate
// and the cost of loading the client itself.
function targets(turns) {
  const open = turns <= 200 ? 300 : 500;
  return { open: `≤ ${open} ms`, longTask: "none over 100 ms", fps: "60 (≥ 59)" };
}

function table(title, cols, results, goal) {
  const f = (v, d = 1) => (v === null || v === undefined || Number.isNaN(v) ? "n/a" : v.toFixed(d));
  const rows = [
    ["open the session (navigation start → first frame with the last answer on screen)", (r) => `${f(r.openMs, 0)} ms`, goal.open],
    ["  the same, polled from outside the page", (r) => `${f(r.openPolled, 0)} ms`],
    ["  long tasks until every row is mounted: count, total, longest", (r) => `${r.openLongCount}, ${f(r.openLongTotal, 0)} ms, ${f(r.openLongMax, 0)} ms`, goal.longTask],
    ["  answers drawn when opened", (r) => `${r.drawnAtOpen}`],
    ["the page's frame rate (median frame interval), Hz", (r) => f(r.scrollHz), "60"],
    [`scroll up ${opts.scrollMs / 1000} s, 60 px a frame: frames per second`, (r) => f(r.scrollFps), goal.fps],
    ["  frame time p95 / longest", (r) => `${f(r.scrollP95)} / ${f(r.scrollMax)} ms`],
    ["  frames dropped (gaps over 1.5 frames, counted in frames)", (r) => `${r.scrollDropped} of ${r.scrollExpected}`, "0"],
    ["  frames over 50 ms", (r) => `${r.scrollOver50} of ${r.scrollFrames}`],
    ["  long tasks: count, longest", (r) => `${r.scrollLongCount}, ${f(r.scrollLongMax, 0)} ms`, goal.longTask],
    ["  scrolled; answers drawn by then", (r) => `${f(r.scrollPx, 0)} px; ${r.scrollDrawn}`],
    ["Enter → first token in DOM", (r) => `${f(r.sendToFirst, 0)} ms`],
    ["  longest frame in that time", (r) => `${f(r.sendMax)} ms`],
    ["deltas received, rate", (r) => `${r.deltas}, ${f(r.deltaRate)}/s`],
    ["stream duration (first → last delta)", (r) => `${f(r.streamMs / 1000, 2)} s`],
    ["frames per second", (r) => f(r.fps), goal.fps],
    ["frame time p50 / p95 / p99", (r) => `${f(r.p50)} / ${f(r.p95)} / ${f(r.p99)} ms`],
    ["longest frame", (r) => `${f(r.max)} ms`],
    ["frames dropped (gaps over 1.5 frames, counted in frames)", (r) => `${r.dropped} of ${r.expected}`, "0"],
    ["frames over 50 ms", (r) => `${r.over50} of ${r.frames}`],
    ["long tasks: count, total, longest", (r) => (r.longCount === null ? "n/a" : `${r.longCount}, ${f(r.longTotal, 0)} ms, ${f(r.longMax, 0)} ms`)],
    ["long animation frames, blocking", (r) => (r.loafCount === null ? "n/a" : `${r.loafCount}, ${f(r.loafBlocking, 0)} ms`)],
    ["first delta → first token in DOM", (r) => `${f(r.firstText, 0)} ms`],
    ["first delta → last token in DOM", (r) => `${f(r.lastText, 0)} ms`],
    ["last delta → last token in DOM (lag)", (r) => `${f(r.lag, 0)} ms`],
    ["after the turn ends (1.5 s): longest frame", (r) => `${f(r.afterMax)} ms`],
    ["after the turn ends (1.5 s): long tasks", (r) => `${f(r.afterLong, 0)} ms`],
  ];
  const heads = [...cols, "target"];
  const w0 = Math.max(...rows.map(([n]) => n.length)) + 2;
  const cells = rows.map(([n, fn, g]) => [n, ...results.map(fn), g ?? ""]);
  const w = heads.map((c, i) => Math.max(c.length, ...cells.map((r) => r[i + 1].length)) + 2);
  console.log(title);
  console.log("  " + "".padEnd(w0) + heads.map((c, i) => c.padStart(w[i])).join(""));
  for (const r of cells) console.log("  " + r[0].padEnd(w0) + r.slice(1).map((c, i) => c.padStart(w[i])).join(""));
}

// ---- main ----

function machineLoad() {
  return `load average ${loadavg().map((l) => l.toFixed(1)).join(" ")} on ${cpus().length} CPUs`;
}

let tmp = null;
let browser = null;
let app = null;
let fake = null;

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  if (app) await app.stop().catch(() => {});
  if (fake) await fake.stop().catch(() => {});
  for (const p of [...children]) await p.stop().catch(() => {});
  if (tmp) rmSync(tmp, { recursive: true, force: true });
  tmp = null;
}

// Last resort when node exits without the cleanup above (a crash).
process.on("exit", () => {
  for (const p of children) {
    try {
      p.child.kill("SIGKILL");
    } catch {
      // already gone
    }
  }
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    console.error(`stream_bench: ${sig}, cleaning up`);
    cleanup().finally(() => process.exit(130));
  });
}

async function main() {
  const began = Date.now();
  const dist = bundleSizes();
  console.log();

  for (const [what, p] of [
    ["the program", TESSIV],
    ["the fake LLM service", FAKE_LLM],
    ["Chromium", CHROMIUM],
  ]) {
    if (!existsSync(p)) fail(`${what} is missing: ${p}${p === CHROMIUM ? " (install Debian's chromium)" : " (build it: ninja -C build tessiv fake_llm_server)"}`);
  }
  if (opts.seed === "db" && spawnSync("sqlite3", ["-version"]).error) {
    console.log("note: no sqlite3 command; seeding through the API instead (slower)");
    opts.seed = "api";
  }
  const require = createRequire(join(webRoot, "package.json"));
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (e) {
    fail(`playwright-core not found under ${webRoot}/node_modules (npm install there): ${e.message}`);
  }

  tmp = mkdtempSync(join(tmpdir(), "stream-bench-"));
  fake = new Proc("fake_llm_server", FAKE_LLM, []);
  const fakeUrl = await waitFor(
    () => {
      if (!fake.running()) fail(`the fake LLM service exited (${fake.status()})${fake.tail() ? `:\n${fake.tail()}` : ""}`);
      return fake.output.split("\n").find((l) => l.startsWith("http://")) ?? "";
    },
    10_000,
    "the fake LLM service to print its URL",
  );
  app = new App(TESSIV, join(tmp, "data"), await freePort());
  await app.start();
  await app.api("PUT", "/api/settings", { baseUrl: fakeUrl.trim(), apiKey: TEST_KEY });
  const settings = await app.api("GET", "/api/settings");
  if (!settings.hasKey) fail("the API key was not stored");

  // One empty and one seeded session per run: each run asks into sessions
  // nothing was asked in before.
  const empty = [];
  const big = [];
  for (let r = 0; r < opts.runs; r++) {
    empty.push((await app.api("POST", "/api/sessions", { title: `Empty ${r + 1}` })).id);
    big.push((await app.api("POST", "/api/sessions", { title: `${opts.turns} turns ${r + 1}` })).id);
  }
  const seedStart = Date.now();
  if (opts.turns > 0) {
    if (opts.seed === "db") {
      await app.stop();
      seedDb(app.dataDir, big, opts.turns, settings.deviceId ?? "");
      await app.start();
    } else {
      for (const sid of big) await seedApi(app, sid, opts.turns);
    }
  }
  for (const sid of big) await checkSeeded(app, sid, opts.turns);
  const seedMs = Date.now() - seedStart;

  // The page comes from the program; say so when it is another build.
  const served = await (await fetch(`${app.url}/`, { headers: { Authorization: `Bearer ${app.token}` } })).text();
  const servedEntry = /<script\b[^>]*type="module"[^>]*\bsrc="([^"]+)"/.exec(served)?.[1];
  if (opts.client) {
    if (!existsSync(join(opts.client, "index.html"))) fail(`--client ${opts.client} has no index.html`);
    console.log(`note: the client's files come from ${opts.client}, not from the program`);
  } else if (servedEntry !== dist.entrySrc) {
    console.log(
      `note: build/tessiv serves ${servedEntry ?? "no module script"} but app/web/dist has ${dist.entrySrc}; ` +
        "the figures below are for the client embedded in the program (rebuild tessiv to embed dist)",
    );
  }

  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  console.log(
    `streaming ${opts.tokens} tokens at [interval:${opts.interval}] in headless Chromium ${browser.version()}, 1280×800 ` +
      `(seeded ${opts.turns} turns by ${opts.seed} in ${(seedMs / 1000).toFixed(1)} s)`,
  );
  console.log(`${machineLoad()} (frame figures move a lot with the load of a shared machine)`);
  for (let r = 0; r < opts.runs; r++) {
    const base = await measure(browser, app, empty[r], 0, opts);
    const loaded = await measure(browser, app, big[r], opts.turns, opts);
    console.log();
    table(`run ${r + 1} of ${opts.runs}`, ["empty session", `${opts.turns} turns`], [base, loaded], targets(opts.turns));
  }
  console.log(`\ndone in ${((Date.now() - began) / 1000).toFixed(0)} s; ${machineLoad()}`);
}

await runBench("stream_bench", { main, cleanup, watchdogMs: WATCHDOG_MS, app: () => app });
