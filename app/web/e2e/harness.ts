// Harness of the browser tests: starts the real program headless with the
// fake LLM service as a separate process, points the program at it, and
// opens pages in Chromium that are admitted through the token link.
//
//   const app = await startApp({ apiKey: "test-key" });
//   const { page } = await openPage(app, { locale: "en-US" });
//   ...
//   afterAll(stop);   // ends every process, context and browser started here
//
// Binaries come from TESSIV_BINARY and FAKE_LLM_BINARY, by default the ones
// under /work/main/build. The fake service picks its answer by markers in
// the question ("[slow]", "[tokens:N]", "[think]", "[search]", "[md]",
// "[refuse]", "[error]", "[cut]"; see testsupport/fake_llm_server.cc) and
// accepts the API key "test-key".

import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { createServer as createViteServer } from "vite";
import { catalogs, type MessageKey, type MessageParams, format } from "../src/i18n";
import type { Locale } from "../src/locale";

export const TEST_KEY = "test-key";

export function binaries(): { tessiv: string; fakeLlm: string; fakeShare: string } {
  return {
    tessiv: process.env.TESSIV_BINARY || "/work/main/build/tessiv",
    fakeLlm: process.env.FAKE_LLM_BINARY || "/work/main/build/testsupport/fake_llm_server",
    fakeShare: process.env.FAKE_SHARE_BINARY || "/work/main/build/testsupport/fake_share_server",
  };
}

// A catalogue text as the page shows it, for assertions.
export function text(key: MessageKey, locale: Locale = "en-US", params?: MessageParams): string {
  return format(catalogs[locale][key], params);
}

export function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls fn until it returns a truthy value (returned) or the time is up.
export async function waitFor<T>(
  fn: () => Promise<T | null | undefined | false | ""> | T | null | undefined | false | "",
  timeoutMs = 10_000,
  what = "condition",
): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v as T;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await sleep(50);
  }
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => resolve(port));
    });
  });
}

// A child process with its output kept for failure reports.
export class Proc {
  readonly child: ChildProcess;
  output = "";
  readonly exited: Promise<number | null>;
  constructor(file: string, args: string[]) {
    this.child = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.child.stdout?.on("data", (d: Buffer) => (this.output += d.toString()));
    this.child.stderr?.on("data", (d: Buffer) => (this.output += d.toString()));
    this.exited = new Promise((resolve) => this.child.once("exit", (code) => resolve(code)));
  }
  running(): boolean {
    return this.child.exitCode === null && this.child.signalCode === null;
  }
  async stop(): Promise<void> {
    if (!this.running()) return;
    this.child.kill("SIGTERM");
    const done = await Promise.race([this.exited.then(() => true), sleep(8000).then(() => false)]);
    if (!done && this.running()) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
  }
}

export interface AppHandle {
  url: string; // http://127.0.0.1:<port>
  port: number;
  dataDir: string;
  token: string;
  fakeUrl: string; // base URL of the fake LLM service
  // A call of the local API with the token (no browser involved).
  api<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  // Ends the program (SIGTERM) and waits for it; the data stays.
  stopServer(): Promise<void>;
  // Starts the program again on the same port and data directory.
  startServer(): Promise<void>;
  // Output of the program so far (for failure messages).
  log(): string;
  // Ends both processes and removes the data directory.
  stop(): Promise<void>;
}

const apps = new Set<AppHandle>();
const contexts = new Set<BrowserContext>();
let browser: Browser | null = null;

export interface StartOptions {
  // Stored through PUT /api/settings before any page opens; none by default
  // (a first start).
  apiKey?: string;
  // Rows of the key-value table that the program reads only at start-up
  // (e.g. dev_share_base_url): written while it is stopped, then it starts
  // again.
  kv?: Record<string, string>;
}

export async function startApp(opts: StartOptions = {}): Promise<AppHandle> {
  const bins = binaries();
  const fake = new Proc(bins.fakeLlm, []);
  const fakeUrl: string = await waitFor(
    () => fake.output.split("\n").find((l) => l.startsWith("http://")) ?? "",
    10_000,
    "the fake LLM service to print its URL",
  ).catch((e) => {
    throw new Error(`${String(e)}\n${fake.output}`);
  });

  const dataDir = mkdtempSync(join(tmpdir(), "tessiv-e2e-"));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  let server: Proc | null = null;
  let logs = "";

  const startServer = async () => {
    server = new Proc(bins.tessiv, ["-serve", "-no-open", "-port", String(port), "-data", dataDir]);
    const p = server;
    await waitFor(
      async () => {
        if (!p.running()) throw new Error(`tessiv exited:\n${p.output}`);
        const res = await fetch(`${url}/api/health`);
        return res.ok;
      },
      15_000,
      "tessiv to listen",
    );
  };
  const stopServer = async () => {
    if (server) {
      await server.stop();
      logs += server.output;
      server = null;
    }
  };

  await startServer();
  const token = readFileSync(join(dataDir, "api-token"), "utf8").trim();

  const api = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const res = await fetch(url + path, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    const txt = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${txt}`);
    return (txt ? JSON.parse(txt) : undefined) as T;
  };

  await api("PUT", "/api/settings", { baseUrl: fakeUrl, ...(opts.apiKey ? { apiKey: opts.apiKey } : {}) });
  if (opts.kv) {
    await stopServer();
    for (const [k, v] of Object.entries(opts.kv)) {
      // Values are passed as parameters of the shell-free command line.
      const q = (x: string) => `'${x.replace(/'/g, "''")}'`;
      execFileSync("sqlite3", [join(dataDir, "chatsvr.db"), `insert or replace into kv(k,v) values(${q(k)},${q(v)})`]);
    }
    await startServer();
  }

  const handle: AppHandle = {
    url,
    port,
    dataDir,
    token,
    fakeUrl,
    api,
    stopServer,
    startServer,
    log: () => logs + ((server as Proc | null)?.output ?? ""),
    stop: async () => {
      apps.delete(handle);
      await stopServer();
      await fake.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  apps.add(handle);
  return handle;
}

// A Chromium of its own (Debian's), with extra command-line switches; the
// caller closes it.
export function launchChromium(extra: string[] = []): Promise<Browser> {
  const args = [...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), ...extra];
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
}

// The shared browser of this file, closed by stop().
export async function launchBrowser(): Promise<Browser> {
  if (!browser) browser = await launchChromium();
  return browser;
}

export interface PageServer {
  base: string; // http://127.0.0.1:<port>
  close(): Promise<void>;
}

// A Vite server for the client's standalone pages (the composer and render
// demos), on a free loopback port, for tests that draw parts of the client
// without the program.
export async function startPageServer(): Promise<PageServer> {
  const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
  const server = await createViteServer({
    root: webRoot,
    configFile: resolve(webRoot, "vite.config.ts"),
    logLevel: "error",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
  });
  await server.listen();
  const addr = server.httpServer?.address();
  if (!addr || typeof addr === "string") throw new Error("no server address");
  return { base: `http://127.0.0.1:${addr.port}`, close: () => server.close() };
}

export interface PageOptions {
  query?: string; // added to the token link, e.g. "settings=1" (the desktop hand-off)
  locale?: Locale; // browser language (the UI follows it unless one is stored)
  colorScheme?: "light" | "dark";
  viewport?: { width: number; height: number };
  // Browser storage set before the first page script runs (once per context).
  storage?: Record<string, string>;
}

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  // Errors thrown by page scripts (a test may assert it stays empty).
  pageErrors: string[];
}

// Opens a new browser context on the app: the token link admits it (cookie)
// and lands on the client; the call returns once the client's root exists.
export async function openPage(app: AppHandle, opts: PageOptions = {}): Promise<OpenedPage> {
  const b = await launchBrowser();
  const context = await b.newContext({
    locale: opts.locale ?? "en-US",
    colorScheme: opts.colorScheme ?? "light",
    viewport: opts.viewport ?? { width: 1280, height: 800 },
  });
  contexts.add(context);
  if (opts.storage) {
    await context.addInitScript((entries: Record<string, string>) => {
      try {
        if (!sessionStorage.getItem("e2e:seeded")) {
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
          sessionStorage.setItem("e2e:seeded", "1");
        }
      } catch {
        // storage refused: the page runs with defaults
      }
    }, opts.storage);
  }
  context.setDefaultTimeout(15_000);
  const page = await context.newPage();
  const pageErrors: string[] = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${app.url}/auth?t=${encodeURIComponent(app.token)}${opts.query ? `&${opts.query}` : ""}`);
  await page.waitForSelector("#root");
  return { page, context, pageErrors };
}

// Ends everything this harness started in the current test file: browser
// contexts, the browser, and every app (processes and data directories).
export async function stop(): Promise<void> {
  for (const c of contexts) await c.close().catch(() => {});
  contexts.clear();
  if (browser) {
    await browser.close().catch(() => {});
    browser = null;
  }
  for (const a of [...apps]) await a.stop();
}
