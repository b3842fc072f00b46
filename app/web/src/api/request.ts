// The one request function of the client: every call of the local API goes
// through it (the LLM pass-through calls in llm.ts are the only others that
// use fetch). It sends same-origin cookies and the X-Language header, reads
// the body as text, parses non-empty bodies as JSON, and turns statuses
// outside 200..299 into ApiError with the envelope's code and message.

export class ApiError extends Error {
  readonly code: string;
  readonly status: number;
  constructor(code: string, message: string, status: number) {
    super(message);
    this.name = "ApiError";
    this.code = code;
    this.status = status;
  }
}

// A request that never got an answer (the server is gone, the connection
// was refused or cut). The browser reports it with a bare TypeError whose
// text ("Failed to fetch") differs between browsers and is not for users.
export class NetworkError extends Error {
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = "NetworkError";
  }
}

// Whether `e` is a failure to reach the server (not an answer with an error
// status, not an abort).
export function isNetworkError(e: unknown): boolean {
  return e instanceof NetworkError || (e instanceof TypeError && /fetch|network|load failed/i.test(e.message));
}

// fetch, with a failure to reach the server turned into NetworkError.
export async function fetchOrNetworkError(input: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(input, init);
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    if (e instanceof Error && e.name === "AbortError") throw e;
    throw new NetworkError(e);
  }
}

// The X-Language value: the document's language (kept equal to the UI
// locale), else the browser's, else "zh-CN".
export function requestLanguage(): string {
  const doc = typeof document !== "undefined" ? document.documentElement.lang : "";
  if (doc) return doc;
  const nav = typeof navigator !== "undefined" ? navigator.language : "";
  return nav || "zh-CN";
}

export interface RequestOptions {
  body?: unknown; // JSON-encoded unless it is FormData
  signal?: AbortSignal;
  language?: boolean; // false leaves X-Language out
}

export async function request<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = {};
  if (opts.language !== false) headers["X-Language"] = requestLanguage();
  let body: BodyInit | undefined;
  if (opts.body instanceof FormData) {
    body = opts.body;
  } else if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(opts.body);
  }
  const res = await fetchOrNetworkError(path, { method, headers, body, credentials: "same-origin", signal: opts.signal });
  let text: string;
  try {
    text = await res.text();
  } catch (e) {
    if (e instanceof Error && e.name === "AbortError") throw e;
    throw new NetworkError(e);
  }
  return answerOf<T>(res.status, text);
}

// The parsed body of an answer (undefined when empty or not JSON), or the
// ApiError of a status outside 200..299 with the envelope's code and
// message.
export function answerOf<T>(status: number, text: string): T {
  let data: unknown = undefined;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  if (status < 200 || status > 299) {
    const env = (data as { error?: { code?: unknown; message?: unknown } } | undefined)?.error;
    const code = typeof env?.code === "string" && env.code ? env.code : "HTTP_ERROR";
    const message = typeof env?.message === "string" && env.message ? env.message : `HTTP ${status}`;
    throw new ApiError(code, message, status);
  }
  return data as T;
}
