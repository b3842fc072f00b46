import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCoalescer } from "./coalesce";

describe("createCoalescer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs once per target, 250 ms after the last request for it", () => {
    const run = vi.fn();
    const c = createCoalescer(250, run);
    c.request("sessions");
    vi.advanceTimersByTime(200);
    c.request("sessions");
    c.request("session:a");
    vi.advanceTimersByTime(249);
    expect(run).not.toHaveBeenCalled();
    expect(c.pending("sessions")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(run.mock.calls).toEqual([["sessions"], ["session:a"]]);
    expect(c.pending("sessions")).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(run).toHaveBeenCalledTimes(2);
  });

  it("keeps targets apart and can drop a waiting run", () => {
    const run = vi.fn();
    const c = createCoalescer(250, run);
    c.request("session:a");
    vi.advanceTimersByTime(100);
    c.request("session:b");
    c.cancel("session:a");
    vi.advanceTimersByTime(250);
    expect(run.mock.calls).toEqual([["session:b"]]);
  });
});
