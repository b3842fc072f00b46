// The program and the fake LLM service as child processes for the streaming
// benchmark, and the seeding of sessions with answered turns. Every process
// started here is in `children` until it exits, so that the benchmark can
// end them all on any exit path.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

// A failure with a message meant for the user (no stack trace).
export class BenchError extends Error {}
export const fail = (msg) => {
  throw new BenchError(msg);
};
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; a BenchError ends the wait at
// once, other errors are retried and reported on time-out.
export async function waitFor(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
      if (e instanceof BenchError) throw e;
    }
    if (Date.now() > end) fail(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
    await sleep(50);
  }
}

// ---- processes ----

export const children = new Set(); // every Proc started here and still running

// A child process with its output kept for failure messages.
export class Proc {
  constructor(name, file, args) {
    this.name = name;
    this.output = "";
    this.child = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.child.stdout.on("data", (d) => (this.output += d.toString()));
    this.child.stderr.on("data", (d) => (this.output += d.toString()));
    this.spawnError = null;
    this.child.on("error", (e) => (this.spawnError = e));
    this.exited = new Promise((r) => this.child.once("close", (code, sig) => r(code ?? sig)));
    children.add(this);
    this.exited.then(() => children.delete(this));
  }
  running() {
    return this.child.exitCode === null && this.child.signalCode === null && this.spawnError === null;
  }
  status() {
    if (this.spawnError) return `could not start: ${this.spawnError.message}`;
    return this.child.signalCode ? `signal ${this.child.signalCode}` : `exit status ${this.child.exitCode}`;
  }
  tail(n = 20) {
    return this.output.trim().split("\n").slice(-n).join("\n");
  }
  async stop() {
    if (this.running()) {
      this.child.kill("SIGTERM");
      const done = await Promise.race([this.exited.then(() => true), sleep(8000).then(() => false)]);
      if (!done && this.running()) this.child.kill("SIGKILL");
    }
    await Promise.race([this.exited, sleep(2000)]);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const port = srv.address().port;
      srv.close(() => resolve(port));
    });
  });
}

// The program on a fixed port and data directory, restartable.
export class App {
  constructor(binary, dataDir, port) {
    this.binary = binary;
    this.dataDir = dataDir;
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    this.proc = null;
    this.token = "";
  }
  async start() {
    const p = new Proc("tessiv", this.binary, ["-serve", "-no-open", "-port", String(this.port), "-data", this.dataDir]);
    this.proc = p;
    await waitFor(
      async () => {
        if (!p.running()) fail(`tessiv exited while starting (${p.status()})${p.tail() ? `:\n${p.tail()}` : ""}`);
        return (await fetch(`${this.url}/api/health`)).ok;
      },
      15_000,
      "tessiv to answer /api/health",
    );
    this.token = readFileSync(join(this.dataDir, "api-token"), "utf8").trim();
  }
  async stop() {
    if (this.proc) await this.proc.stop();
    this.proc = null;
  }
  async api(method, path, body) {
    const res = await fetch(this.url + path, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    const txt = await res.text();
    if (!res.ok) fail(`${method} ${path}: HTTP ${res.status} ${txt.slice(0, 300)}`);
    return txt ? JSON.parse(txt) : undefined;
  }
}

// ---- seeding ----

// Ids as the program makes them: 48 bits of milliseconds and 80 random
// bits in 26 base-32 digits.
const ID_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
export function newId(ms) {
  let n = BigInt(ms) & 0xffffffffffffn;
  for (const b of randomBytes(10)) n = (n << 8n) | BigInt(b);
  let out = "";
  for (let i = 0; i < 26; i++) {
    out = ID_ALPHABET[Number(n & 31n)] + out;
    n >>= 5n;
  }
  return out;
}

export const TOPICS = ["caching", "retries", "logging", "migrations", "pagination", "timeouts", "indexing", "backups", "rate limits", "tracing"];

// A question and a Markdown answer of 1–2 KB (paragraphs, a list, every
// third a code block, every seventh a table). No "tok<n>" words: those
// mark the measured answer.
function seededTurn(i) {
  const topic = TOPICS[i % TOPICS.length];
  const q = `Question ${i}: how should I approach ${topic} in a small web service, and what are the usual mistakes?`;
  const para = (k) =>
    `For ${topic}, start from what the service must guarantee (point ${k} of ${i}). Keep the first version simple, ` +
    `measure it under a realistic load, and only then add the moving parts that the numbers ask for. ` +
    `Most problems come from doing the clever thing before the plain thing works.`;
  let a = `## ${topic[0].toUpperCase()}${topic.slice(1)}, part ${i}\n\n${para(1)}\n\n`;
  a += `Things to check:\n\n- the limits are written down and tested\n- errors say **what** failed and *why*\n- the \`${topic}\` settings have sane defaults\n- the behaviour under load is measured\n\n`;
  a += `${para(2)}\n\n`;
  if (i % 3 === 0) {
    a += "```python\n" + `def ${topic.replace(/ /g, "_")}_step(n):\n    total = 0\n    for k in range(n):\n        total += k * ${i}\n    return total\n` + "```\n\n";
  }
  if (i % 7 === 0) a += `| Setting | Default | Note |\n|---|---|---|\n| size | ${i} | per worker |\n| wait | ${i * 10} ms | upper bound |\n\n`;
  a += `${para(3)}\n`;
  return { q, a };
}

const sqlText = (s) => `'${String(s).replace(/'/g, "''")}'`;

// Writes `turns` answered turns into each session straight into chatsvr.db.
// The program must be stopped.
export function seedDb(dataDir, sessionIds, turns, deviceId) {
  const db = join(dataDir, "chatsvr.db");
  const lines = [".bail on", "pragma foreign_keys=on;", "begin;"];
  const start = Date.now() - (turns + 10) * 60_000;
  for (const sid of sessionIds) {
    let parent = "0";
    let t = start;
    for (let i = 1; i <= turns; i++) {
      const { q, a } = seededTurn(i);
      const id = newId(t);
      const qJson = JSON.stringify({ createdAt: t, text: q });
      const aJson = JSON.stringify({
        blocks: [{ text: a, type: "text" }],
        createdAt: t + 2000,
        durationMs: 1900,
        model: "vantrel-flash",
        status: "done",
        stopReason: "end_turn",
        usage: { cache_creation_input_tokens: 0, cache_read_input_tokens: 0, input_tokens: 40 * i, output_tokens: 300 },
      });
      lines.push(
        `insert into turns(id,session_id,parent_turn_id,q_json,created_at) values(${sqlText(id)},${sqlText(sid)},${sqlText(parent)},${sqlText(qJson)},${t + 1});`,
        `insert into answers(turn_id,a_json,sync_state,created_at) values(${sqlText(id)},${sqlText(aJson)},'local',${t + 2000});`,
        `insert into selections(session_id,parent_turn_id,child_turn_id) values(${sqlText(sid)},${sqlText(parent)},${sqlText(id)}) ` +
          `on conflict(session_id,parent_turn_id) do update set child_turn_id=excluded.child_turn_id;`,
      );
      parent = id;
      t += 60_000;
    }
    lines.push(
      `update sessions set created_at=${start}, updated_at=${t}, owner_device_id=${sqlText(deviceId)} where id=${sqlText(sid)};`,
      `select changes();`,
    );
  }
  lines.push("commit;");
  const r = spawnSync("sqlite3", [db], { input: lines.join("\n") + "\n", encoding: "utf8", maxBuffer: 16 << 20 });
  if (r.error) fail(`sqlite3 could not run: ${r.error.message} (use --seed api)`);
  if (r.status !== 0) fail(`sqlite3 failed writing the seed rows (exit ${r.status}): ${r.stderr.trim()}`);
  const changed = r.stdout.trim().split("\n");
  if (changed.length !== sessionIds.length || changed.some((c) => c.trim() !== "1")) {
    fail(`seeding did not find every session in ${db} (sqlite3 printed ${JSON.stringify(r.stdout.trim())})`);
  }
}

// Sends `turns` short questions through the API, one after another.
export async function seedApi(app, sid, turns) {
  for (let i = 1; i <= turns; i++) {
    const text = `Question ${i} about ${TOPICS[i % TOPICS.length]} [tokens:150] [interval:0]`;
    // The program holds the session for a moment after the answer is
    // stored ("TURN_IN_PROGRESS"); such a send is repeated.
    await waitFor(
      () =>
        app.api("POST", `/api/sessions/${sid}/turns`, { text }).then(
          () => true,
          (e) => {
            if (/TURN_IN_PROGRESS/.test(e.message)) return false;
            throw e;
          },
        ),
      10_000,
      `the program to accept seeded question ${i}`,
    );
    await waitFor(
      async () => !(await app.api("GET", `/api/sessions/${sid}`)).hasOpenTurn,
      20_000,
      `seeded turn ${i} of session ${sid} to finish`,
    );
  }
}

export async function checkSeeded(app, sid, turns) {
  const d = await app.api("GET", `/api/sessions/${sid}`);
  const done = d.turns.filter((t) => t.answer?.status === "done").length;
  if (d.turns.length !== turns || d.path.length !== turns || done !== turns || d.hasOpenTurn) {
    fail(
      `session ${sid} should hold ${turns} answered turns on its path; the program reports ${d.turns.length} turns, ` +
        `${d.path.length} on the path, ${done} answered, open turn ${d.hasOpenTurn}`,
    );
  }
}

// Runs a benchmark's main() under a watchdog: on success, failure or the
// watchdog, cleanup() ends what it started; a failure prints the message
// (with the program's last lines unless its exit is the message) and exits 1.
export async function runBench(name, { main, cleanup, watchdogMs, app }) {
  const watchdog = setTimeout(() => {
    console.error(`${name}: gave up after ${watchdogMs / 1000} s`);
    cleanup().finally(() => process.exit(1));
  }, watchdogMs);
  watchdog.unref();
  try {
    await main();
    await cleanup();
    clearTimeout(watchdog);
  } catch (e) {
    console.error(`${name}: ${e instanceof BenchError ? e.message : (e?.stack ?? e)}`);
    const proc = app()?.proc;
    if (proc && !(e instanceof BenchError && /tessiv exited/.test(e.message))) {
      const t = proc.tail(10);
      if (t) console.error(`--- tessiv output (last lines) ---\n${t}`);
    }
    await cleanup();
    clearTimeout(watchdog);
    process.exit(1);
  }
}
