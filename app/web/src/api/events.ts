// The browser event feed: one event source on /api/events for the life of
// the page. The browser reconnects it by itself; each connection starts
// with a "hello" event. Messages that are not JSON objects with a string
// `type` are dropped here.
import type { FeedEvent } from "./types";

export function openEventFeed(onEvent: (e: FeedEvent) => void): EventSource {
  const es = new EventSource("/api/events", { withCredentials: true });
  es.onmessage = (m: MessageEvent<string>) => {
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
  return es;
}
