import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openEventFeed, retryDelay, type FeedConnectionState } from "./events";
import type { FeedEvent } from "./types";

// An event source the test drives: open, messages, errors in either state.
class FakeSource {
  static made: FakeSource[] = [];
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((m: MessageEvent<string>) => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeSource.made.push(this);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  send(data: string) {
    this.onmessage?.({ data } as MessageEvent<string>);
  }
  // A network error: the browser reconnects by itself.
  drop() {
    this.readyState = 0;
    this.onerror?.();
  }
  // An answer other than 200: closed for good.
  refuse() {
    this.readyState = 2;
    this.onerror?.();
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSource.made = [];
});
afterEach(() => vi.useRealTimers());

describe("event feed connection", () => {
  it("passes on JSON objects with a type and drops anything else", () => {
    const got: FeedEvent[] = [];
    const feed = openEventFeed((e) => got.push(e), { create: (u) => new FakeSource(u) as unknown as EventSource });
    const src = FakeSource.made[0];
    src.open();
    src.send('{"type":"hello"}');
    src.send("not json");
    src.send('{"no":"type"}');
    src.send("[1]");
    expect(got).toEqual([{ type: "hello" }]);
    feed.close();
  });

  it("opens a new connection after a refusal, waiting longer each time, and reports its state", () => {
    const states: FeedConnectionState[] = [];
    const feed = openEventFeed(() => undefined, {
      create: (u) => new FakeSource(u) as unknown as EventSource,
      onState: (s) => states.push(s),
    });
    FakeSource.made[0].open();
    FakeSource.made[0].drop(); // the browser's own reconnection
    expect(FakeSource.made).toHaveLength(1);
    FakeSource.made[0].refuse();
    expect(FakeSource.made[0].closed).toBe(true);
    vi.advanceTimersByTime(retryDelay(0) - 1);
    expect(FakeSource.made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSource.made).toHaveLength(2);
    FakeSource.made[1].refuse();
    vi.advanceTimersByTime(retryDelay(1) - 1);
    expect(FakeSource.made).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(FakeSource.made).toHaveLength(3);
    FakeSource.made[2].open();
    expect(states).toEqual(["open", "retrying", "closed", "open"]);
    // Back in: the next refusal starts from the shortest pause again.
    FakeSource.made[2].refuse();
    vi.advanceTimersByTime(retryDelay(0));
    expect(FakeSource.made).toHaveLength(4);
    feed.close();
    vi.advanceTimersByTime(60_000);
    expect(FakeSource.made).toHaveLength(4);
  });

  it("caps the pause", () => {
    expect([0, 1, 2, 3, 10, 100].map(retryDelay)).toEqual([1000, 2000, 4000, 8000, 30_000, 30_000]);
  });
});
