import { describe, expect, it } from "vitest";
import { UploadQueue } from "./upload_queue";

// A runner whose jobs end only when the test says so.
function harness(limit = 3) {
  const pending = new Map<string, { resolve: (v: string) => void; reject: (e: unknown) => void; signal: AbortSignal }>();
  const started: string[] = [];
  const log: string[] = [];
  const q = new UploadQueue<string, string>(
    limit,
    (input, signal) =>
      new Promise<string>((resolve, reject) => {
        started.push(input);
        pending.set(input, { resolve, reject, signal });
      }),
    {
      onStart: (k) => log.push(`start ${k}`),
      onDone: (k, r) => log.push(`done ${k} ${r}`),
      onError: (k, e) => log.push(`error ${k} ${String(e)}`),
    },
  );
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { q, pending, started, log, tick };
}

describe("UploadQueue", () => {
  it("runs three at a time and starts the next in order when one ends", async () => {
    const h = harness();
    for (const k of ["a", "b", "c", "d", "e"]) h.q.add(k, k);
    expect(h.started).toEqual(["a", "b", "c"]);
    expect(h.q.runningCount).toBe(3);
    expect(h.q.waitingCount).toBe(2);
    h.pending.get("b")!.resolve("id-b");
    await h.tick();
    expect(h.started).toEqual(["a", "b", "c", "d"]);
    h.pending.get("a")!.reject("boom");
    await h.tick();
    expect(h.started).toEqual(["a", "b", "c", "d", "e"]);
    expect(h.log).toEqual(["start a", "start b", "start c", "done b id-b", "start d", "error a boom", "start e"]);
  });

  it("aborts a running job on cancel, reports nothing for it, and starts the next", async () => {
    const h = harness();
    for (const k of ["a", "b", "c", "d"]) h.q.add(k, k);
    const sig = h.pending.get("b")!.signal;
    h.q.cancel("b");
    expect(sig.aborted).toBe(true);
    expect(h.started).toEqual(["a", "b", "c", "d"]);
    // The aborted request rejects later; that outcome is dropped.
    h.pending.get("b")!.reject(new DOMException("aborted", "AbortError"));
    await h.tick();
    expect(h.log.filter((l) => l.includes(" b"))).toEqual(["start b"]);
  });

  it("drops a waiting job on cancel without starting it", async () => {
    const h = harness(1);
    h.q.add("a", "a");
    h.q.add("b", "b");
    h.q.cancel("b");
    h.pending.get("a")!.resolve("1");
    await h.tick();
    expect(h.started).toEqual(["a"]);
    expect(h.q.waitingCount).toBe(0);
  });

  it("retries a failed job under the same key, at the end of the line", async () => {
    const h = harness(1);
    h.q.add("a", "a");
    h.q.add("b", "b");
    h.pending.get("a")!.reject("net");
    await h.tick();
    h.q.add("a", "a"); // retry
    expect(h.q.isWaiting("a")).toBe(true);
    h.pending.get("b")!.resolve("2");
    await h.tick();
    expect(h.started).toEqual(["a", "b", "a"]);
    h.pending.get("a")!.resolve("3");
    await h.tick();
    expect(h.log.slice(-2)).toEqual(["start a", "done a 3"]);
  });

  it("adding a running key again replaces it: only the new run reports", async () => {
    const h = harness();
    h.q.add("a", "a");
    const first = h.pending.get("a")!;
    h.q.add("a", "a");
    expect(first.signal.aborted).toBe(true);
    const second = h.pending.get("a")!;
    first.resolve("old");
    second.resolve("new");
    await h.tick();
    expect(h.log.filter((l) => l.startsWith("done"))).toEqual(["done a new"]);
  });

  it("treats a runner that throws at once as a failed job", async () => {
    const log: string[] = [];
    const q = new UploadQueue<string, string>(
      2,
      () => {
        throw new Error("sync");
      },
      { onError: (k, e) => log.push(`${k}:${(e as Error).message}`) },
    );
    q.add("x", "x");
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(["x:sync"]);
    expect(q.runningCount).toBe(0);
  });
});
