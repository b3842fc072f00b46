// The browser event feed: one event source on /api/events for the life of
// the page. Each connection starts with a "hello" event. Messages that are
// not JSON objects with a string `type` are dropped here.
//
// After a network error the browser reconnects the event source by itself.
// An answer other than 200 (401 once the page's cookie is gone, 500) closes
// it for good; then a new one is opened after a growing pause (1 s, 2 s,
// 4 s ... at most 30 s), for as long as the page lives. The state of the
// connection is reported, so that the page can say when it is offline.
import type { FeedEvent } from "./types";

// "open": connected; "retrying": the browser is reconnecting, or a new
// attempt waits for its turn; "closed": the last attempt was refused.
export type FeedConnectionState = "open" | "retrying" | "closed";

export interface FeedOptions {
  onState?: (state: FeedConnectionState) => void;
  // The event source to use (tests); the browser's by default.
  create?: (url: string) => EventSource;
}

export const RETRY_FIRST_MS = 1000;
export const RETRY_MAX_MS = 30_000;

// The pause before attempt `n` (from 0) after the feed was closed for good.
export function retryDelay(n: number): number {
  return Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** Math.min(n, 15));
}

export interface FeedHandle {
  close(): void;
}

export function openEventFeed(onEvent: (e: FeedEvent) => void, opts: FeedOptions = {}): FeedHandle {
  const create = opts.create ?? ((url: string) => new EventSource(url, { withCredentials: true }));
  let es: EventSource | null = null;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  let state: FeedConnectionState | null = null;
  const report = (s: FeedConnectionState) => {
    if (s === state) return;
    state = s;
    opts.onState?.(s);
  };

  const connect = () => {
    timer = undefined;
    if (stopped) return;
    const src = create("/api/events");
    es = src;
    src.onopen = () => {
      failures = 0;
      report("open");
    };
    src.onmessage = (m: MessageEvent<string>) => {
      let v: unknown;
      try {
        v = JSON.parse(m.data);
      } catch {
        return;
      }
      if (typeof v === "object" && v !== null && typeof (v as { type?: unknown }).type === "string") {
        onEvent(v as FeedEvent);
      }
    };
    src.onerror = () => {
      if (src !== es) return;
      if (src.readyState !== 2 /* CLOSED */) {
        report("retrying");
        return;
      }
      // Refused for good: the browser gives up; try again later.
      src.close();
      es = null;
      report("closed");
      timer = setTimeout(connect, retryDelay(failures++));
    };
  };

  connect();
  return {
    close() {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      es?.close();
      es = null;
    },
  };
}
