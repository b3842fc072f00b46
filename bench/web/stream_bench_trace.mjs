// Chromium trace of a stretch of the streaming benchmark (--trace FILE):
// recorded through the browser's tracing (devtools timeline categories),
// written to FILE for the DevTools performance panel, and summed up here:
// the main thread's time by kind of work (script, style, layout, paint,
// garbage collection), the tasks over 50 ms with what filled them, and the
// frames the compositor drew or dropped.

const CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "v8.execute",
  "blink.user_timing",
];

// Trace event names by kind of work on the main thread.
const KIND = new Map([
  ["FunctionCall", "script"],
  ["EvaluateScript", "script"],
  ["v8.compile", "script"],
  ["v8.compileModule", "script"],
  ["v8.evaluateModule", "script"],
  ["V8.CompileCode", "script"],
  ["v8.run", "script"],
  ["TimerFire", "script"],
  ["EventDispatch", "script"],
  ["FireAnimationFrame", "script"],
  ["RunMicrotasks", "script"],
  ["FireIdleCallback", "script"],
  ["ParseHTML", "parse HTML"],
  ["ParseAuthorStyleSheet", "style"],
  ["UpdateLayoutTree", "style"],
  ["RecalculateStyles", "style"],
  ["IntersectionObserverController::computeIntersections", "intersection observers"],
  ["Layout", "layout"],
  ["PrePaint", "paint"],
  ["Paint", "paint"],
  ["PaintImage", "paint"],
  ["Layerize", "paint"],
  ["UpdateLayer", "paint"],
  ["UpdateLayerTree", "paint"],
  ["CompositeLayers", "paint"],
  ["Commit", "paint"],
  ["MinorGC", "GC"],
  ["MajorGC", "GC"],
  ["V8.GC_SCAVENGER", "GC"],
  ["BlinkGC.AtomicPhase", "GC"],
  ["V8.GCFinalizeMC", "GC"],
  ["V8.GCIncrementalMarking", "GC"],
  ["ThreadState::performIdleLazySweep", "GC"],
]);

const TASK = new Set(["RunTask", "ThreadControllerImpl::RunTask", "ThreadControllerImpl::DoWork"]);

export async function startTrace(browser, page) {
  await browser.startTracing(page, { categories: CATEGORIES, screenshots: false });
}

// Ends the trace, writes it to `path` and returns its events.
export async function stopTrace(browser, path) {
  const buf = await browser.stopTracing();
  const { writeFileSync } = await import("node:fs");
  writeFileSync(path, buf);
  const parsed = JSON.parse(buf.toString("utf8"));
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

// The renderer main thread of the page: the CrRendererMain thread that ran
// the most script.
function mainThread(events) {
  const names = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain") names.set(`${e.pid}:${e.tid}`, 0);
  for (const e of events) {
    const k = `${e.pid}:${e.tid}`;
    if (names.has(k) && e.ph === "X" && KIND.get(e.name) === "script") names.set(k, names.get(k) + (e.dur ?? 0));
  }
  let best = null;
  for (const [k, n] of names) if (best === null || n > names.get(best)) best = k;
  return best;
}

// Self time of every complete event on one thread: its duration less that
// of the events nested directly inside it.
function selfTimes(list) {
  list.sort((a, b) => a.ts - b.ts || (b.dur ?? 0) - (a.dur ?? 0));
  const stack = [];
  const out = [];
  for (const e of list) {
    const end = e.ts + (e.dur ?? 0);
    while (stack.length > 0 && stack[stack.length - 1].end <= e.ts) stack.pop();
    const node = { e, end, self: e.dur ?? 0, selfCpu: e.tdur ?? 0, task: null };
    const parent = stack[stack.length - 1];
    if (parent) {
      parent.self -= Math.min(e.dur ?? 0, parent.end - e.ts);
      parent.selfCpu -= e.tdur ?? 0;
      node.task = parent.task;
    }
    if (TASK.has(e.name) && node.task === null) node.task = node;
    stack.push(node);
    out.push(node);
  }
  return out;
}

const ms = (us) => us / 1000;

// Sums up the events between `fromMs` and `toMs` (performance.now() of the
// page; the trace's clock is the same monotonic one, in microseconds).
export function summarise(events, label) {
  const main = mainThread(events);
  if (!main) return `  trace (${label}): no renderer main thread found`;
  const on = events.filter((e) => e.ph === "X" && `${e.pid}:${e.tid}` === main);
  const nodes = selfTimes(on);
  const byKind = new Map();
  const cpuByKind = new Map();
  const byName = new Map();
  for (const n of nodes) {
    const kind = KIND.get(n.e.name) ?? (TASK.has(n.e.name) ? "other (task)" : "other");
    byKind.set(kind, (byKind.get(kind) ?? 0) + n.self);
    cpuByKind.set(kind, (cpuByKind.get(kind) ?? 0) + Math.max(0, n.selfCpu));
    byName.set(n.e.name, (byName.get(n.e.name) ?? 0) + n.self);
  }
  const tasks = nodes.filter((n) => n.task === n);
  const first = tasks.length > 0 ? tasks[0].e.ts : 0;
  const last = tasks.length > 0 ? tasks[tasks.length - 1].end : 0;
  const lines = [];
  lines.push(`  trace (${label}): ${ms(last - first).toFixed(0)} ms on the main thread's clock, ${tasks.length} tasks`);
  // Wall time moves with the load of the machine; the thread's CPU time
  // (what it ran, not what it waited for a core) much less.
  const busy = tasks.reduce((s, n) => s + (n.e.dur ?? 0), 0);
  const cpu = tasks.reduce((s, n) => s + (n.e.tdur ?? 0), 0);
  lines.push(`    busy ${ms(busy).toFixed(0)} ms (thread CPU time ${ms(cpu).toFixed(0)} ms); by kind (self time, CPU time):`);
  for (const [k, v] of [...byKind.entries()].sort((a, b) => b[1] - a[1])) {
    if (v >= 1000) lines.push(`      ${ms(v).toFixed(0).padStart(6)} ms ${ms(cpuByKind.get(k) ?? 0).toFixed(0).padStart(6)} ms  ${k}`);
  }
  lines.push(`    by event (self time, top 12):`);
  for (const [k, v] of [...byName.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12)) lines.push(`      ${ms(v).toFixed(0).padStart(6)} ms  ${k}`);
  // Tasks that would miss a frame even on an idle machine: over 16 ms of
  // the thread's CPU time.
  const cpuLong = tasks.filter((n) => (n.e.tdur ?? 0) > 16_000);
  const cpuMax = tasks.reduce((m, n) => Math.max(m, n.e.tdur ?? 0), 0);
  lines.push(`    tasks over 16 ms of CPU time: ${cpuLong.length}, longest ${ms(cpuMax).toFixed(0)} ms`);
  // Tasks over 50 ms and what filled them.
  const longTasks = tasks.filter((n) => (n.e.dur ?? 0) > 50_000);
  lines.push(`    tasks over 50 ms: ${longTasks.length}`);
  for (const t of longTasks.slice(0, 8)) {
    const parts = new Map();
    for (const n of nodes) if (n.task === t && n !== t) parts.set(n.e.name, (parts.get(n.e.name) ?? 0) + n.self);
    const top = [...parts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5).map(([k, v]) => `${k} ${ms(v).toFixed(0)}`);
    lines.push(`      at +${ms(t.e.ts - first).toFixed(0)} ms, ${ms(t.e.dur).toFixed(0)} ms: ${top.join(", ")}`);
  }
  // Frames as the compositor reports them.
  const drawn = events.filter((e) => e.name === "DrawFrame").length;
  const dropped = events.filter((e) => e.name === "DroppedFrame").length;
  if (drawn + dropped > 0) lines.push(`    compositor frames: ${drawn} drawn, ${dropped} dropped`);
  return lines.join("\n");
}
