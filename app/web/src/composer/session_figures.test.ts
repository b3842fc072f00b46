import { describe, expect, it } from "vitest";
import type { SessionDetail, Turn } from "../api/types";
import { convertSession, selectLocally, type ConvertedSession, type Message } from "../session/convert";
import { applyDelta, applyFinished } from "../session/stream";
import { sessionUsageFigures } from "./session_figures";

// A chain of `n` answered turns (answer i has i * 10 output tokens over one
// second), a branch "B" beside the last one, and a streaming turn "R" at
// the end of the visible path.
function detail(n: number): SessionDetail {
  const turns: Turn[] = [];
  let parent = "0";
  for (let i = 1; i <= n; i++) {
    const id = `T${i}`;
    turns.push({ id, parentTurnId: parent, createdAt: i, q: { text: `q${i}`, createdAt: i }, answer: { status: "done", blocks: [{ type: "text", text: "a" }], usage: { output_tokens: i * 10 }, durationMs: 1000, createdAt: i } });
    parent = id;
  }
  turns.push({ id: "B", parentTurnId: `T${n - 1}`, createdAt: n + 1, q: { text: "b", createdAt: n + 1 }, answer: { status: "done", blocks: [], usage: { output_tokens: 7 }, durationMs: 1000, createdAt: n + 1 } });
  turns.push({ id: "R", parentTurnId: `T${n}`, createdAt: n + 2, q: { text: "r", createdAt: n + 2 }, answer: { status: "streaming", blocks: [{ type: "text", text: "" }], createdAt: n + 2 } });
  const path = [...turns.slice(0, n).map((t) => t.id), "R"];
  return { session: { id: "S", title: "", ownerDeviceId: "d", createdAt: 1, updatedAt: 1 }, turns, path, readOnly: false, hasOpenTurn: true };
}

// `s` with every message behind a proxy that counts the reads of its members.
function counted(s: ConvertedSession): { s: ConvertedSession; reads: () => number; reset: () => void } {
  let n = 0;
  const handler: ProxyHandler<Message> = {
    get(t, k, r) {
      n++;
      return Reflect.get(t, k, r);
    },
  };
  return { s: { ...s, messages: s.messages.map((m) => new Proxy(m, handler)) }, reads: () => n, reset: () => (n = 0) };
}

describe("sessionUsageFigures", () => {
  it("gives the last answer with usage on the visible path, and reads no message while tokens stream", () => {
    const c = counted(convertSession(detail(300)));
    let s = c.s;
    expect(sessionUsageFigures(s)?.tokensPerSecond).toBe(3000);
    for (let i = 0; i < 50; i++) {
      s = applyDelta(s, "R", 0, "text", "x");
      c.reset();
      expect(sessionUsageFigures(s)?.tokensPerSecond).toBe(3000);
      expect(c.reads()).toBe(0);
    }
  });

  it("follows the answer's end and a change of the visible path", () => {
    let s = convertSession(detail(3));
    s = applyDelta(s, "R", 0, "text", "hello");
    expect(sessionUsageFigures(s)?.tokensPerSecond).toBe(30);
    s = applyFinished(s, "R", { status: "done", blocks: [{ type: "text", text: "hello" }], usage: { output_tokens: 500 }, durationMs: 2000, createdAt: 9 });
    expect(sessionUsageFigures(s)?.tokensPerSecond).toBe(250);
    s = selectLocally(s, "q:B");
    expect(sessionUsageFigures(s)?.tokensPerSecond).toBe(7);
    s = applyDelta(s, "R", 0, "text", "!");
    expect(sessionUsageFigures(s)?.tokensPerSecond).toBe(7);
  });

  it("is null without a session or without usage", () => {
    expect(sessionUsageFigures(undefined)).toBeNull();
    const d = detail(2);
    for (const t of d.turns) if (t.answer) delete t.answer.usage;
    expect(sessionUsageFigures(convertSession(d))).toBeNull();
  });
});
