// The in-page side of the streaming benchmark: the probe installed in the
// page before the client runs, the figures computed from what it recorded,
// and one measured stream (open a session, ask through the composer, wait
// for the last token).
import { existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fail, sleep, waitFor } from "./stream_bench_app.mjs";
import { startTrace, stopTrace, summarise } from "./stream_bench_trace.mjs";

// Installed before any page script: wraps EventSource to time the feed's
// deltas, and keeps the long-task and long-animation-frame entries. start()
// begins the frame loop and the DOM watch for the answer whose last token
// is `tok<n>`; stop() ends them and returns the figures.
function instrument() {
  const B = {
    hello: false,
    rec: false,
    n: 0,
    sentAt: null,
    deltas: 0,
    firstDelta: null,
    lastDelta: null,
    finished: null,
    firstText: null,
    lastText: null,
    frames: [],
    long: [],
    loaf: [],
  };
  window.__bench = B;
  const Orig = window.EventSource;
  if (Orig) {
    // Added in the constructor, so it runs before the client's onmessage:
    // the time is the arrival, not the end of the client's handling.
    window.EventSource = class extends Orig {
      constructor(url, init) {
        super(url, init);
        this.addEventListener("message", (m) => {
          const now = performance.now();
          let v;
          try {
            v = JSON.parse(m.data);
          } catch {
            return;
          }
          if (v?.type === "hello") B.hello = true;
          if (!B.rec) return;
          if (v.type === "delta") {
            B.deltas++;
            if (B.firstDelta === null) B.firstDelta = now;
            B.lastDelta = now;
          } else if (v.type === "turn_finished" && B.finished === null) {
            B.finished = now;
          }
        });
      }
    };
  }
  const observe = (type, list) => {
    try {
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) list.push({ start: e.startTime, duration: e.duration, blocking: e.blockingDuration ?? 0 });
      }).observe({ type, buffered: true });
      return true;
    } catch {
      return false;
    }
  };
  // Opening: the first frame with the conversation on the page (.conversation)
  // and the first with its last answer drawn (text in it) inside the visible
  // part of the scroller. Checked in a frame callback, which runs before the
  // frame's style, layout and paint: what it sees is what that frame shows.
  // Times are from the navigation's start (performance.now()).
  B.convAt = null;
  B.shownAt = null;
  const probe = () => {
    const now = performance.now();
    if (B.convAt === null && document.querySelector(".conversation")) B.convAt = now;
    const answers = document.querySelectorAll(".msg-assistant");
    const last = answers.length > 0 ? answers[answers.length - 1] : null;
    const sc = document.querySelector(".chat-scroll");
    if (last && sc && last.textContent.trim() !== "") {
      const r = last.getBoundingClientRect();
      const v = sc.getBoundingClientRect();
      if (r.bottom > v.top && r.top < v.bottom) B.shownAt = now;
    }
    if (B.shownAt === null && now < 60_000) requestAnimationFrame(probe);
  };
  requestAnimationFrame(probe);
  B.hasLongTask = observe("longtask", B.long);
  B.hasLoaf = observe("long-animation-frame", B.loaf);

  // The Enter that sends the question (capture phase: before the client).
  document.addEventListener(
    "keydown",
    (e) => {
      if (B.rec && B.sentAt === null && e.key === "Enter") B.sentAt = performance.now();
    },
    true,
  );
  let mo = null;
  B.start = (n) => {
    B.n = n;
    B.rec = true;
    const last = new RegExp(`\\btok${n}\\b`);
    const lastAnswer = () => {
      const all = document.querySelectorAll(".msg-assistant");
      return all.length > 0 ? all[all.length - 1] : null;
    };
    // Mutation callbacks run after each commit, before the paint that
    // shows it. The answer's text is read only when it can have changed
    // what is looked for: once for the first token, then only after the
    // last delta arrived.
    mo = new MutationObserver(() => {
      if (!B.rec || B.firstDelta === null) return;
      const now = performance.now();
      if (B.firstText === null) {
        const el = lastAnswer();
        if (el && /\btok\d+\b/.test(el.textContent)) B.firstText = now;
      }
      if (B.lastText === null && (B.deltas >= B.n || B.finished !== null)) {
        const el = lastAnswer();
        if (el && last.test(el.textContent)) B.lastText = now;
      }
    });
    mo.observe(document.body, { childList: true, subtree: true, characterData: true });
    const loop = (t) => {
      B.frames.push(t);
      if (B.rec) requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  };
  B.stop = () => {
    B.rec = false;
    mo?.disconnect();
    const { start, stop, ...figures } = B;
    return JSON.parse(JSON.stringify(figures));
  };
}

// Serves the client's files from `dir` to the page; API calls and the
// admission link still go to the program.
export async function routeClient(context, app, dir) {
  const types = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".svg": "image/svg+xml", ".png": "image/png", ".woff2": "font/woff2", ".ico": "image/x-icon" };
  await context.route(
    (u) => u.origin === app.url && !/^\/(api|auth)(\/|$)/.test(u.pathname),
    async (route) => {
      const path = new URL(route.request().url()).pathname;
      let file = join(dir, decodeURIComponent(path));
      if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) file = join(dir, "index.html");
      const ext = /\.[a-z0-9]+$/.exec(file)?.[0] ?? "";
      await route.fulfill({ status: 200, body: readFileSync(file), contentType: types[ext] ?? "application/octet-stream" });
    },
  );
}

// The functions with the most self time in a CPU profile.
function printProfile(profile, path, what = "the seeded stream") {
  const byNode = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  let total = 0;
  for (let i = 0; i < profile.samples.length; i++) {
    const dt = (profile.timeDeltas[i] ?? 0) / 1000;
    const f = byNode.get(profile.samples[i])?.callFrame;
    if (!f) continue;
    total += dt;
    const name = `${f.functionName || "(anonymous)"} ${f.url ? `${f.url.replace(/^.*\//, "")}:${f.lineNumber + 1}` : ""}`.trim();
    self.set(name, (self.get(name) ?? 0) + dt);
  }
  const top = [...self.entries()].filter(([n]) => n !== "(idle)" && n !== "(program)").sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`  CPU profile of ${what} written to ${path}; ${(total / 1000).toFixed(1)} s sampled, top self time:`);
  for (const [n, ms] of top) console.log(`    ${ms.toFixed(0).padStart(6)} ms  ${n}`);
}

// Frames missed between frame callbacks: the page's frame interval is the
// median gap (headless Chromium draws at 60 Hz, 16.7 ms, as a display
// would), and a gap of k intervals (rounded) missed k - 1 frames. Returns
// the frames missed and the frames the stretch should have had.
function droppedFrames(sortedGaps, gaps) {
  const interval = pct(sortedGaps, 50);
  if (!(interval > 0)) return { dropped: 0, expected: 0, hz: NaN };
  let dropped = 0;
  for (const g of gaps) if (g > 1.5 * interval) dropped += Math.round(g / interval) - 1;
  return { dropped, expected: gaps.length + dropped, hz: 1000 / interval };
}

function pct(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

// Figures of one measured stream from the page's raw data.
function analyse(r) {
  const from = r.firstDelta;
  const to = r.lastText;
  const frames = r.frames.filter((t) => t >= from && t <= to);
  const durations = [];
  for (let i = 1; i < frames.length; i++) durations.push(frames[i] - frames[i - 1]);
  const sorted = [...durations].sort((a, b) => a - b);
  const inWindow = (e) => e.start + e.duration >= from && e.start <= to;
  const long = r.long.filter(inWindow);
  const loaf = r.loaf.filter(inWindow);
  // After the stream: the client reloads the session once the turn ends.
  const afterFrom = r.finished ?? to;
  const after = r.frames.filter((t) => t >= afterFrom && t <= afterFrom + 1500);
  let afterMax = 0;
  for (let i = 1; i < after.length; i++) afterMax = Math.max(afterMax, after[i] - after[i - 1]);
  const afterLong = r.long.filter((e) => e.start >= afterFrom && e.start <= afterFrom + 1500);
  // From the Enter that sent the question to the first token on screen.
  const sendFrames = r.frames.filter((t) => r.sentAt !== null && t >= r.sentAt && t <= r.firstText + 20);
  let sendMax = 0;
  for (let i = 1; i < sendFrames.length; i++) sendMax = Math.max(sendMax, sendFrames[i] - sendFrames[i - 1]);
  const drop = droppedFrames(sorted, durations);
  return {
    dropped: drop.dropped,
    expected: drop.expected,
    hz: drop.hz,
    sendToFirst: r.sentAt !== null ? r.firstText - r.sentAt : NaN,
    sendMax,
    deltas: r.deltas,
    deltaRate: r.deltas > 1 ? ((r.deltas - 1) * 1000) / (r.lastDelta - r.firstDelta) : NaN,
    streamMs: r.lastDelta - r.firstDelta,
    fps: frames.length > 1 ? ((frames.length - 1) * 1000) / (frames[frames.length - 1] - frames[0]) : NaN,
    p50: pct(sorted, 50),
    p95: pct(sorted, 95),
    p99: pct(sorted, 99),
    max: sorted.length > 0 ? sorted[sorted.length - 1] : NaN,
    over50: durations.filter((d) => d > 50).length,
    frames: durations.length,
    longCount: r.hasLongTask ? long.length : null,
    longTotal: long.reduce((n, e) => n + e.duration, 0),
    longMax: long.reduce((n, e) => Math.max(n, e.duration), 0),
    loafCount: r.hasLoaf ? loaf.length : null,
    loafBlocking: loaf.reduce((n, e) => n + e.blocking, 0),
    firstText: r.firstText - r.firstDelta,
    lastText: r.lastText - r.firstDelta,
    lag: r.lastText - r.lastDelta,
    afterMax,
    afterLong: afterLong.reduce((n, e) => n + e.duration, 0),
  };
}

// Scrolls the conversation up from its end for `ms` milliseconds by a
// fixed step per frame (about a fast wheel), then back to the end, and
// returns the frame figures of the way up: frames per second, frame time
// p95 and longest, long tasks, how far it got and how many answers were
// drawn by then. An empty session gives the frame rate of the idle page.
async function measureScroll(page, ms) {
  const r = await page.evaluate(
    ({ ms, step }) =>
      new Promise((resolve) => {
        const sc = document.querySelector(".chat-scroll");
        const frames = [];
        const longFrom = performance.now();
        const startTop = sc.scrollTop;
        const loop = (t) => {
          frames.push(t);
          if (t - frames[0] >= ms) {
            const travelled = startTop - sc.scrollTop;
            const long = window.__bench.long.filter((e) => e.start >= longFrom);
            sc.scrollTop = sc.scrollHeight;
            resolve({ frames, travelled, long, drawn: document.querySelectorAll(".msg-assistant").length });
            return;
          }
          sc.scrollTop -= step;
          requestAnimationFrame(loop);
        };
        requestAnimationFrame(loop);
      }),
    { ms, step: 60 },
  );
  const d = [];
  for (let i = 1; i < r.frames.length; i++) d.push(r.frames[i] - r.frames[i - 1]);
  const sorted = [...d].sort((a, b) => a - b);
  await sleep(500); // back at the end
  const drop = droppedFrames(sorted, d);
  return {
    scrollDropped: drop.dropped,
    scrollExpected: drop.expected,
    scrollHz: drop.hz,
    scrollFps: d.length > 0 ? (d.length * 1000) / (r.frames[r.frames.length - 1] - r.frames[0]) : NaN,
    scrollP95: pct(sorted, 95),
    scrollMax: sorted.length > 0 ? sorted[sorted.length - 1] : NaN,
    scrollOver50: d.filter((x) => x > 50).length,
    scrollFrames: d.length,
    scrollLongCount: r.long.length,
    scrollLongMax: r.long.reduce((n, e) => Math.max(n, e.duration), 0),
    scrollPx: r.travelled,
    scrollDrawn: r.drawn,
  };
}

// Opens the session in a fresh browser context (options as parsed by
// stream_bench.mjs), checks it shows `turns`
// turns, asks for the tokens through the composer and returns the figures.
export async function measure(browser, app, sid, turns, opts) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 }, colorScheme: "light" });
  try {
    context.setDefaultTimeout(20_000);
    await context.addInitScript(instrument);
    if (opts.client) await routeClient(context, app, opts.client);
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    if (opts.verbose) page.on("console", (m) => m.type() === "error" && console.log(`  (console: ${m.text()})`));
    // The token link admits the browser (a cookie); the session is opened
    // by its address afterwards.
    await page.goto(`${app.url}/auth?t=${encodeURIComponent(app.token)}`);
    const admitted = await page.evaluate(() => fetch("/api/settings").then((r) => r.status));
    if (admitted !== 200) fail(`the token link did not admit the browser (GET /api/settings: HTTP ${admitted})`);
    const tracing = opts.trace && turns > 0;
    if (tracing) await startTrace(browser, page);
    const openProfile = opts.profile && turns > 0 ? await context.newCDPSession(page) : null;
    if (openProfile) {
      await openProfile.send("Profiler.enable");
      await openProfile.send("Profiler.setSamplingInterval", { interval: 250 });
      await openProfile.send("Profiler.start");
    }
    const openStart = Date.now();
    await page.goto(`${app.url}/chat/${encodeURIComponent(sid)}`);
    // Opened = the last answer is drawn (text in it) and on screen; rows
    // far from the viewport may still be placeholders or not mounted yet.
    const shown = async () =>
      page.evaluate(() => {
        const rows = document.querySelectorAll(".conversation .conversation-row");
        const answers = document.querySelectorAll(".msg-assistant");
        const last = answers.length > 0 ? answers[answers.length - 1] : null;
        const sc = document.querySelector(".chat-scroll");
        let lastShown = false;
        if (last && sc) {
          const r = last.getBoundingClientRect();
          const v = sc.getBoundingClientRect();
          lastShown = r.bottom > v.top && r.top < v.bottom && last.textContent.trim() !== "";
        }
        return {
          rows: rows.length,
          drawn: answers.length,
          lastShown,
          composer: document.querySelector("section.chat textarea") !== null,
          loaded: document.querySelector(".conversation") !== null,
        };
      });
    await waitFor(
      async () => {
        const s = await shown();
        return s.loaded && (turns === 0 || s.lastShown);
      },
      30_000,
      `the session to load (.conversation) with its last answer on screen`,
    ).catch(async (e) => {
      const s = await shown().catch(() => null);
      fail(`${e.message}; the page shows ${s ? `${s.rows} rows, ${s.drawn} answers drawn, last answer on screen: ${s.lastShown}` : "nothing readable"}`);
    });
    const openPolled = Date.now() - openStart;
    // The rows before the last ones may be mounted in steps after that.
    await waitFor(async () => (await shown()).rows >= 2 * turns, 10_000, `the ${2 * turns} rows to be mounted`).catch(() => {});
    // Long tasks of the page until then: loading the client, drawing the
    // session and mounting the rest of its rows.
    const { openMs, openLong } = await page.evaluate(() => ({
      openMs: window.__bench.shownAt ?? window.__bench.convAt,
      openLong: window.__bench.long.filter((e) => e.start <= performance.now()),
    }));
    const s = await shown();
    if (s.rows !== 2 * turns) fail(`the session should show ${2 * turns} rows (questions and answers); the page shows ${s.rows}`);
    const drawnAtOpen = s.drawn;
    if (openProfile) {
      const { profile } = await openProfile.send("Profiler.stop");
      const path = opts.profile.replace(/(\.cpuprofile)?$/, ".open.cpuprofile");
      writeFileSync(path, JSON.stringify(profile));
      printProfile(profile, path, "opening the session");
    }
    if (tracing) {
      await sleep(300);
      const path = opts.trace.replace(/(\.json)?$/, ".open.json");
      console.log(summarise(await stopTrace(browser, path), `opening ${turns} turns, ${path}`));
    }
    if (!s.composer) fail("no composer text field (section.chat textarea) on the page");
    await waitFor(() => page.evaluate(() => window.__bench?.hello === true), 15_000, "the event feed to connect (its hello event)").catch(() =>
      fail("the event feed did not connect (no hello event; is EventSource wrapped by the page?)"),
    );
    await sleep(800); // let the opening settle before measuring
    const scrollProfile = opts.profile && turns > 0 ? await context.newCDPSession(page) : null;
    if (scrollProfile) {
      await scrollProfile.send("Profiler.enable");
      await scrollProfile.send("Profiler.setSamplingInterval", { interval: 250 });
      await scrollProfile.send("Profiler.start");
    }
    if (tracing) await startTrace(browser, page);
    const scroll = await measureScroll(page, opts.scrollMs);
    if (tracing) {
      const path = opts.trace.replace(/(\.json)?$/, ".scroll.json");
      console.log(summarise(await stopTrace(browser, path), `scrolling ${turns} turns, ${path}`));
    }
    if (scrollProfile) {
      const { profile } = await scrollProfile.send("Profiler.stop");
      const path = opts.profile.replace(/(\.cpuprofile)?$/, ".scroll.cpuprofile");
      writeFileSync(path, JSON.stringify(profile));
      printProfile(profile, path, "the scroll up");
    }
    const question = `Count for me [tokens:${opts.tokens}] [interval:${opts.interval}]`;
    const profiling = opts.profile && turns > 0 ? await context.newCDPSession(page) : null;
    if (profiling) {
      await profiling.send("Profiler.enable");
      await profiling.send("Profiler.setSamplingInterval", { interval: 250 });
      await profiling.send("Profiler.start");
    }
    await page.evaluate((n) => window.__bench.start(n), opts.tokens);
    const box = page.locator("section.chat textarea").first();
    await box.fill(question);
    await box.press("Enter");
    await waitFor(() => page.evaluate(() => window.__bench.firstDelta !== null), 15_000, "the first delta of the answer").catch((e) =>
      fail(`${e.message} (was the question sent? page errors: ${pageErrors.join("; ") || "none"})`),
    );
    const budget = opts.tokens * Math.max(opts.interval, 1) * 3 + 30_000;
    await waitFor(
      () => page.evaluate(() => window.__bench.lastText !== null && window.__bench.finished !== null),
      budget,
      `tok${opts.tokens} to appear in the last .msg-assistant and the turn to finish`,
    ).catch(async (e) => {
      const st = await page.evaluate(() => ({ d: window.__bench.deltas, f: window.__bench.finished })).catch(() => null);
      fail(`${e.message}; ${st ? `${st.d} deltas arrived, turn finished: ${st.f !== null}` : ""}`);
    });
    await sleep(1600); // the reload that follows the end of the turn
    const raw = await page.evaluate(() => window.__bench.stop());
    if (profiling) {
      const { profile } = await profiling.send("Profiler.stop");
      writeFileSync(opts.profile, JSON.stringify(profile));
      printProfile(profile, opts.profile);
    }
    if (pageErrors.length > 0) console.log(`  (page errors: ${pageErrors.join("; ")})`);
    const d = await app.api("GET", `/api/sessions/${sid}`);
    const lastTurn = d.turns[d.turns.length - 1];
    const stored = (lastTurn?.answer?.blocks ?? []).map((b) => b.text ?? "").join("");
    if (lastTurn?.answer?.status !== "done" || !new RegExp(`\\btok${opts.tokens}\\b`).test(stored)) {
      fail(`the measured answer was not stored complete (status ${lastTurn?.answer?.status})`);
    }
    if (opts.verbose) {
      const slow = [];
      for (let i = 1; i < raw.frames.length; i++) {
        const d = raw.frames[i] - raw.frames[i - 1];
        if (d > 50) slow.push(`${(raw.frames[i - 1] - raw.firstDelta).toFixed(0)}:${d.toFixed(0)}`);
      }
      console.log(`  [${turns} turns] frames over 50 ms (start after first delta:duration, ms): ${slow.join(" ") || "none"}`);
      console.log(`  [${turns} turns] turn_finished at ${(raw.finished - raw.firstDelta).toFixed(0)} ms, last token in DOM at ${(raw.lastText - raw.firstDelta).toFixed(0)} ms`);
    }
    return {
      openMs,
      openPolled,
      drawnAtOpen,
      ...scroll,
      openLongCount: openLong.length,
      openLongTotal: openLong.reduce((n, e) => n + e.duration, 0),
      openLongMax: openLong.reduce((n, e) => Math.max(n, e.duration), 0),
      ...analyse(raw),
    };
  } finally {
    await context.close().catch(() => {});
  }
}
