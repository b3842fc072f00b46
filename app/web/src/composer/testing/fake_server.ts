// Test helper: a real HTTP server on the loopback interface that stands in
// for the local server. Tests register handlers per method and path,
// inspect the recorded requests, and point the client's relative URLs at
// it with `installFetch`. Used only by tests (runs in Node).
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll } from "vitest";

export interface Recorded {
  method: string;
  path: string; // without the query
  headers: IncomingMessage["headers"];
  body: Buffer;
  // Set when the client went away before the answer was complete.
  aborted: boolean;
}

export type Handler = (req: Recorded, res: ServerResponse) => void | Promise<void>;

interface Route {
  method: string;
  path: string | RegExp;
  handler: Handler;
}

export class FakeServer {
  readonly requests: Recorded[] = [];
  private routes: Route[] = [];
  private server: Server | null = null;
  base = "";

  async start(): Promise<string> {
    this.server = createServer((req, res) => void this.handle(req, res));
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    const { port } = this.server.address() as AddressInfo;
    this.base = `http://127.0.0.1:${port}`;
    return this.base;
  }

  async stop(): Promise<void> {
    if (!this.server) return;
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server!.close(() => resolve()));
    this.server = null;
  }

  // Registers a handler; a later registration for the same route wins.
  on(method: string, path: string | RegExp, handler: Handler): this {
    this.routes.unshift({ method, path, handler });
    return this;
  }

  reset(): void {
    this.routes = [];
    this.requests.length = 0;
  }

  find(method: string, path: string | RegExp): Recorded[] {
    return this.requests.filter((r) => r.method === method && (typeof path === "string" ? r.path === path : path.test(r.path)));
  }

  // Replaces the global fetch with one that resolves relative URLs against
  // this server; returns the function that restores the original.
  installFetch(): () => void {
    const original = globalThis.fetch;
    const base = this.base;
    globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === "string" && input.startsWith("/") ? base + input : input;
      return original(url, init);
    }) as typeof fetch;
    // The page's XMLHttpRequest (uploads with progress), where the test's
    // environment has one: relative URLs go to this server as well.
    const xhr = typeof XMLHttpRequest !== "undefined" ? XMLHttpRequest.prototype : null;
    const open = xhr?.open;
    if (xhr && open) {
      xhr.open = function (this: XMLHttpRequest, method: string, url: string | URL, ...rest: unknown[]) {
        const full = typeof url === "string" && url.startsWith("/") ? base + url : url;
        return (open as (...a: unknown[]) => void).call(this, method, full, ...(rest.length > 0 ? rest : [true]));
      } as typeof xhr.open;
    }
    return () => {
      globalThis.fetch = original;
      if (xhr && open) xhr.open = open;
    };
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    // A page of the test environment (jsdom) has another origin: it may ask.
    res.setHeader("Access-Control-Allow-Origin", String(req.headers.origin ?? "*"));
    res.setHeader("Access-Control-Allow-Credentials", "true");
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE",
        "Access-Control-Allow-Headers": String(req.headers["access-control-request-headers"] ?? "*"),
      });
      res.end();
      return;
    }
    const chunks: Buffer[] = [];
    const rec: Recorded = {
      method: req.method ?? "",
      path: (req.url ?? "").split("?")[0],
      headers: req.headers,
      body: Buffer.alloc(0),
      aborted: false,
    };
    res.on("close", () => {
      if (!res.writableFinished) rec.aborted = true;
    });
    try {
      for await (const c of req) chunks.push(c as Buffer);
    } catch {
      rec.aborted = true;
      return;
    }
    rec.body = Buffer.concat(chunks);
    this.requests.push(rec);
    const route = this.routes.find(
      (r) => r.method === rec.method && (typeof r.path === "string" ? r.path === rec.path : r.path.test(rec.path)),
    );
    if (!route) {
      json(res, 404, { error: { code: "NOT_FOUND", message: "no route" } });
      return;
    }
    try {
      await route.handler(rec, res);
    } catch (e) {
      if (!res.headersSent) json(res, 500, { error: { code: "INTERNAL", message: String(e) } });
    }
  }
}

export function json(res: ServerResponse, status: number, body: unknown): void {
  if (res.destroyed) return;
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

// The parts of a multipart body, parsed by the platform's own form reader.
export async function multipart(rec: Recorded): Promise<FormData> {
  return new Response(new Uint8Array(rec.body), { headers: { "Content-Type": String(rec.headers["content-type"]) } }).formData();
}

// A promise with its resolve function, for holding answers in tests.
export function gate(): { promise: Promise<void>; open: () => void } {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

// Waits until `cond` holds, polling; fails after `ms`.
export async function until(cond: () => boolean, ms = 3000): Promise<void> {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, 5));
  }
}

// The usual set-up of a test file: one server started before its tests,
// with the page's fetch pointed at it, its routes and records cleared after
// each test, and everything undone after the file.
export function useFakeServer(): FakeServer {
  const server = new FakeServer();
  let restore: (() => void) | undefined;
  beforeAll(async () => {
    await server.start();
    restore = server.installFetch();
  });
  afterEach(() => server.reset());
  afterAll(async () => {
    restore?.();
    await server.stop();
  });
  return server;
}
