// History-import benchmark for the web client.
//
//   node bench/web/history_bench.mjs [--sizes 100,1000] [--messages N]
//                                   [--images N] [--image-mib N] [--keep]
//
// For each size, writes a chat-history export into a temporary directory:
// that many conversations of --messages messages (questions and answers
// taking turns, about 1 KB of text each, answers with a reasoning part),
// plus --images images of --image-mib MiB each (incompressible bytes,
// stored, spread over the first conversations). Then starts build/tessiv on
// an empty data directory, opens the client in headless Chromium, picks the
// archive in the data tab of the settings and confirms, and waits for the
// tally on the row. Prints per size: archive size, total time (confirm to
// tally), throughput, peak JS heap of the page (sampled every 50 ms), the
// requests made (uploads and imports), the longest task on the page's main
// thread, and the tally the row shows. Uses playwright-core from
// app/web/node_modules and Debian's /usr/bin/chromium; every process it
// starts is ended and the temporary directory removed (--keep keeps it).
import { closeSync, existsSync, mkdtempSync, openSync, rmSync, statSync, writeSync } from "node:fs";
import { createRequire } from "node:module";
import { cpus, loadavg, tmpdir } from "node:os";
import { randomBytes } from "node:crypto";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateRawSync } from "node:zlib";
import { App, children, fail, freePort, waitFor, runBench } from "./stream_bench_app.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const webRoot = join(repo, "app/web");
const TESSIV = process.env.TESSIV_BINARY || join(repo, "build/tessiv");
const CHROMIUM = "/usr/bin/chromium";
const WATCHDOG_MS = 1_500_000;

function parseArgs(argv) {
  const o = { sizes: [100, 1000], messages: 20, images: 200, imageMib: 2, keep: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--keep") {
      o.keep = true;
      continue;
    }
    const m = /^--(sizes|messages|images|image-mib)(?:=(.*))?$/.exec(a);
    if (!m) usage(`unknown argument ${a}`);
    const v = m[2] ?? argv[++i];
    if (v === undefined) usage(`${a} needs a value`);
    if (m[1] === "sizes") {
      o.sizes = v.split(",").map(Number);
      if (o.sizes.some((n) => !Number.isInteger(n) || n < 1)) usage(`bad --sizes ${v}`);
    } else {
      const n = Number(v);
      if (!Number.isInteger(n) || n < (m[1] === "images" ? 0 : 1)) usage(`bad ${a} ${v}`);
      o[m[1] === "image-mib" ? "imageMib" : m[1]] = n;
    }
  }
  return o;
}

function usage(msg) {
  console.error(`history_bench: ${msg}`);
  console.error("usage: node bench/web/history_bench.mjs [--sizes 100,1000] [--messages N] [--images N] [--image-mib N] [--keep]");
  process.exit(2);
}

const opts = parseArgs(process.argv.slice(2));

// ---- the archive ----

const TS = "2025-03-01T08:30:00.250Z";

// Writes a ZIP archive entry by entry to a file descriptor.
class ZipWriter {
  constructor(fd) {
    this.fd = fd;
    this.pos = 0;
    this.dir = [];
  }
  write(b) {
    writeSync(this.fd, b);
    this.pos += b.length;
  }
  add(name, data, deflate) {
    const nameBytes = Buffer.from(name, "utf8");
    const body = deflate ? deflateRawSync(data) : data;
    const method = deflate ? 8 : 0;
    const crc = crc32(data);
    const h = Buffer.alloc(30);
    h.writeUInt32LE(0x04034b50, 0);
    h.writeUInt16LE(20, 4);
    h.writeUInt16LE(0x800, 6);
    h.writeUInt16LE(method, 8);
    h.writeUInt32LE(crc, 14);
    h.writeUInt32LE(body.length, 18);
    h.writeUInt32LE(data.length, 22);
    h.writeUInt16LE(nameBytes.length, 26);
    this.dir.push({ nameBytes, method, crc, csize: body.length, size: data.length, offset: this.pos });
    this.write(h);
    this.write(nameBytes);
    this.write(body);
  }
  close() {
    const start = this.pos;
    for (const e of this.dir) {
      const c = Buffer.alloc(46);
      c.writeUInt32LE(0x02014b50, 0);
      c.writeUInt16LE(0x031e, 4);
      c.writeUInt16LE(20, 6);
      c.writeUInt16LE(0x800, 8);
      c.writeUInt16LE(e.method, 10);
      c.writeUInt32LE(e.crc, 16);
      c.writeUInt32LE(e.csize, 20);
      c.writeUInt32LE(e.size, 24);
      c.writeUInt16LE(e.nameBytes.length, 28);
      c.writeUInt32LE(e.offset, 42);
      this.write(c);
      this.write(e.nameBytes);
    }
    const end = Buffer.alloc(22);
    end.writeUInt32LE(0x06054b50, 0);
    end.writeUInt16LE(this.dir.length, 8);
    end.writeUInt16LE(this.dir.length, 10);
    end.writeUInt32LE(this.pos - start, 12);
    end.writeUInt32LE(start, 16);
    this.write(end);
    closeSync(this.fd);
  }
}

const TEXT =
  "Keep the first version simple, measure it under a realistic load, and only then add the moving parts that the numbers ask for. " +
  "Most problems come from doing the clever thing before the plain thing works, so write the limits down and test them. ";

function message(id, parent, role, fragments) {
  return {
    id,
    parent_id: parent,
    role,
    status: "FINISHED",
    thinking_enabled: role === "ASSISTANT",
    search_enabled: false,
    accumulated_token_usage: 100 * id,
    inserted_at: TS,
    fragments,
  };
}

// Writes the export; returns its size and the number of images it holds.
function writeExport(path, conversations, o) {
  const zip = new ZipWriter(openSync(path, "w"));
  zip.add("manifest.json", Buffer.from(JSON.stringify({ export_format_version: 3 })), true);
  const image = randomBytes(o.imageMib * 1024 * 1024);
  const perConv = Math.ceil(o.images / conversations);
  let imagesLeft = o.images;
  const index = [];
  for (let c = 0; c < conversations; c++) {
    const id = `conv-${String(c).padStart(5, "0")}`;
    const files = [];
    for (let k = 0; k < perConv && imagesLeft > 0; k++, imagesLeft--) {
      const n = o.images - imagesLeft;
      files.push({ fileId: `img-${n}`, name: `photo-${n}.png`, path: `chat_sessions/${id}_files/photo-${n}.png`, n });
    }
    const messages = [];
    for (let m = 1; m <= o.messages; m++) {
      if (m % 2 === 1) {
        const fr = [{ type: "REQUEST", content: `Question ${m} of ${id}: ${TEXT}` }];
        if (m === 1 && files.length) {
          fr.push({
            type: "FILE",
            files: files.map((f) => ({
              id: f.fileId,
              file_name: f.name,
              file_size: image.length,
              token_usage: null,
              inserted_at: TS,
              export_path: f.path,
              is_image: true,
              width: 1024,
              height: 768,
            })),
          });
        }
        messages.push(message(m, m === 1 ? null : m - 1, "USER", fr));
      } else {
        messages.push(
          message(m, m - 1, "ASSISTANT", [
            { type: "THINK", content: `Thinking about ${m}. ${TEXT}`, elapsed_secs: 2 },
            { type: "RESPONSE", content: `Answer ${m}. ${TEXT}${TEXT}` },
          ]),
        );
      }
    }
    const doc = { id, title: `Conversation ${c}`, current_message_id: o.messages, inserted_at: TS, updated_at: TS, messages };
    zip.add(`chat_sessions/${id}.json`, Buffer.from(JSON.stringify(doc)), true);
    for (const f of files) {
      image.writeUInt32LE(f.n, 0);
      zip.add(f.path, image, false);
    }
    index.push({ id, title: doc.title, message_count: messages.length, inserted_at: TS, updated_at: TS });
  }
  zip.add("chat_session_index.json", Buffer.from(JSON.stringify(index)), true);
  zip.close();
  return { bytes: statSync(path).size, images: o.images };
}

// ---- the measured import ----

// Installed before the client runs: keeps the longest main-thread task.
function probe() {
  window.__longest = 0;
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: "longtask", buffered: true });
  } catch {
    // no long-task entries in this browser
  }
}

async function measure(browser, app, archive) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.addInitScript(probe);
    const counts = { uploads: 0, imports: 0, other: 0 };
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (r.method() === "POST" && u.pathname === "/api/attachments") counts.uploads++;
      else if (r.method() === "POST" && u.pathname === "/api/sessions/import") counts.imports++;
      else if (u.pathname.startsWith("/api/")) counts.other++;
    });
    await page.goto(`${app.url}/auth?t=${encodeURIComponent(app.token)}`);
    await page.goto(`${app.url}/?settings=1`);
    await page.locator("#settings-tab-data").click();
    await page.locator("[data-testid=history-import-file]").setInputFiles(archive);
    const confirm = page.locator(".confirm .btn-primary");
    await confirm.waitFor();

    const cdp = await context.newCDPSession(page);
    let peak = 0;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        try {
          const h = await cdp.send("Runtime.getHeapUsage");
          peak = Math.max(peak, h.usedSize);
        } catch {
          // the page is busy or gone; try again
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
    const before = { ...counts };
    const t0 = Date.now();
    await confirm.click();
    const outcome = page.locator(".data-outcome");
    await outcome.waitFor({ timeout: WATCHDOG_MS });
    const ms = Date.now() - t0;
    sampling = false;
    await sampler;
    const text = (await outcome.textContent()) ?? "";
    const longest = await page.evaluate(() => window.__longest);
    return {
      ms,
      peak,
      uploads: counts.uploads - before.uploads,
      imports: counts.imports - before.imports,
      other: counts.other - before.other,
      longest,
      text,
      error: (await outcome.getAttribute("class"))?.includes("error") ?? false,
    };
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
    console.error(`history_bench: ${sig}, cleaning up`);
    cleanup().finally(() => process.exit(130));
  });
}

const mb = (n) => n / (1024 * 1024);

async function main() {
  for (const [what, p] of [
    ["the program", TESSIV],
    ["Chromium", CHROMIUM],
  ]) {
    if (!existsSync(p)) fail(`${what} is missing: ${p}${p === CHROMIUM ? " (install Debian's chromium)" : " (build it: scripts/build tessiv)"}`);
  }
  const require = createRequire(join(webRoot, "package.json"));
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (e) {
    fail(`playwright-core not found under ${webRoot}/node_modules (npm install there): ${e.message}`);
  }
  tmp = mkdtempSync(join(tmpdir(), "history-bench-"));
  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  console.log(
    `history import in headless Chromium ${browser.version()}: ${opts.messages} messages per conversation, ` +
      `${opts.images} images of ${opts.imageMib} MiB (stored)`,
  );
  console.log(`load average ${loadavg().map((l) => l.toFixed(1)).join(" ")} on ${cpus().length} CPUs`);
  for (const size of opts.sizes) {
    const archive = join(tmp, `export-${size}.zip`);
    const g0 = Date.now();
    const { bytes } = writeExport(archive, size, opts);
    const genMs = Date.now() - g0;
    app = new App(TESSIV, join(tmp, `data-${size}`), await freePort());
    await app.start();
    const r = await measure(browser, app, archive);
    const sessions = (await app.api("GET", "/api/sessions")).sessions.length;
    await app.stop();
    app = null;
    console.log();
    console.log(`${size} conversations: archive ${mb(bytes).toFixed(1)} MiB (written in ${(genMs / 1000).toFixed(1)} s)`);
    console.log(`  total time (confirm → tally)   ${(r.ms / 1000).toFixed(2)} s`);
    console.log(`  throughput                     ${(mb(bytes) / (r.ms / 1000)).toFixed(1)} MiB/s`);
    console.log(`  peak JS heap of the page       ${mb(r.peak).toFixed(1)} MiB`);
    console.log(`  requests                       ${r.uploads} uploads, ${r.imports} imports, ${r.other} other API calls`);
    console.log(`  longest main-thread task       ${r.longest.toFixed(0)} ms`);
    console.log(`  tally on the row               ${r.text}${r.error ? " (error style)" : ""}`);
    console.log(`  sessions on the server         ${sessions}`);
    if (sessions !== size) fail(`expected ${size} imported sessions, the server lists ${sessions}`);
    rmSync(archive, { force: true });
  }
}

await runBench("history_bench", { main, cleanup, watchdogMs: WATCHDOG_MS, app: () => app });
