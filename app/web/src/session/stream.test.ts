import { describe, expect, it } from "vitest";
import type { SessionDetail, Turn } from "../api/types";
import { convertSession, visibleMessages, type AnswerMessage, type ConvertedSession } from "./convert";
import { applyBlockStart, applyCitation, applyDelta, applyFinished, applySignature, insertPendingTurn } from "./stream";

function session(): ConvertedSession {
  return convertSession(sessionDetail());
}

function sessionDetail(): SessionDetail {
  return {
    session: { id: "S", title: "", ownerDeviceId: "d", createdAt: 1, updatedAt: 1 },
    turns: [
      { id: "T0", parentTurnId: "0", createdAt: 1, q: { text: "old", createdAt: 1 }, answer: { status: "done", blocks: [{ type: "text", text: "x" }], createdAt: 2 } },
      { id: "T", parentTurnId: "T0", createdAt: 3, q: { text: "hi", createdAt: 3 }, answer: { status: "streaming", blocks: [{ type: "text", text: "Hel" }], createdAt: 4 } },
    ],
    path: ["T0", "T"],
    readOnly: false,
    hasOpenTurn: false,
  };
}

function answer(s: ConvertedSession, id = "T"): AnswerMessage {
  return s.messages.find((m) => m.id === id) as AnswerMessage;
}

describe("streaming changes", () => {
  it("appends text to an existing block", () => {
    const s = applyDelta(session(), "T", 0, "text", "lo");
    expect(answer(s).blocks).toEqual([{ type: "text", text: "Hello" }]);
  });

  it("creates empty text blocks up to a delta's index, and the block itself of the delta's kind", () => {
    const s = applyDelta(session(), "T", 3, "thinking", "hmm");
    expect(answer(s).blocks).toEqual([
      { type: "text", text: "Hel" },
      { type: "text", text: "" },
      { type: "text", text: "" },
      { type: "thinking", thinking: "hmm" },
    ]);
    const t = applyDelta(session(), "T", 3, "text", "x");
    expect(answer(t).blocks[3]).toEqual({ type: "text", text: "x" });
  });

  it("sets a deep copy of a started block and marks the answer streaming", () => {
    const base = session();
    const block = { type: "server_tool_use", id: "u1", input: { query: "q" } };
    const s = applyBlockStart(base, "T0", 1, block);
    block.input.query = "changed";
    const a = answer(s, "T0");
    expect(a.blocks[1]).toEqual({ type: "server_tool_use", id: "u1", input: { query: "q" } });
    expect(a.status).toBe("streaming");
  });

  it("sets a signature, making a thinking block where none is", () => {
    const s = applySignature(session(), "T", 2, "sig");
    expect(answer(s).blocks[1]).toEqual({ type: "text", text: "" });
    expect(answer(s).blocks[2]).toEqual({ type: "thinking", thinking: "", signature: "sig" });
  });

  it("appends citations, making a text block where none is", () => {
    let s = applyCitation(session(), "T", 0, { url: "u1" });
    s = applyCitation(s, "T", 0, { url: "u2" });
    s = applyCitation(s, "T", 1, { url: "u3" });
    expect(answer(s).blocks).toEqual([
      { type: "text", text: "Hel", citations: [{ url: "u1" }, { url: "u2" }] },
      { type: "text", text: "", citations: [{ url: "u3" }] },
    ]);
  });

  it("changes only the affected answer and leaves the input untouched", () => {
    const base = session();
    const s = applyDelta(base, "T", 0, "text", "p");
    expect(answer(base).blocks[0].text).toBe("Hel");
    expect(s.messages[0]).toBe(base.messages[0]);
    expect(s.messages[1]).toBe(base.messages[1]);
    expect(s.messages[3]).not.toBe(base.messages[3]);
  });

  it("ignores an unknown turn", () => {
    const base = session();
    expect(applyDelta(base, "nope", 0, "text", "x")).toBe(base);
  });

  it("takes the finished answer as stored", () => {
    const s = applyFinished(session(), "T", {
      status: "done",
      stopReason: "user_stopped",
      blocks: [{ type: "text", text: "Hello" }],
      usage: { output_tokens: 2 },
      durationMs: 900,
      createdAt: 77,
    });
    expect(answer(s)).toMatchObject({
      status: "done",
      stopReason: "user_stopped",
      blocks: [{ type: "text", text: "Hello" }],
      usage: { output_tokens: 2 },
      durationMs: 900,
      createdAt: 77,
    });
    expect(answer(applyFinished(session(), "T", { status: "aborted", blocks: [], createdAt: 1 })).status).toBe("stopped");
  });
});

describe("a turn just created", () => {
  const made = (id: string, parent: string, q: Turn["q"] = { text: "new", createdAt: 9 }): Turn => ({ id, parentTurnId: parent, createdAt: 9, q });

  // Where the new turn shows: after the last answer (a send), beside the
  // current turn (a regenerate or an edit: same parent), or at the root.
  it.each([
    ["a follow-up", "T", ["q:T0", "T0", "q:T", "T", "q:N", "N"]],
    ["a sibling of the last turn", "T0", ["q:T0", "T0", "q:N", "N"]],
    ["a new root", "0", ["q:N", "N"]],
  ])("shows %s as the end of the visible path with a pending answer", (_name, parent, path) => {
    const base = session();
    const s = insertPendingTurn(base, made("N", parent));
    expect(visibleMessages(s).map((m) => m.id)).toEqual(path);
    expect(s.messages.map((m) => m.id)).toEqual(["q:T0", "T0", "q:T", "T", "q:N", "N"]);
    expect(answer(s, "N")).toMatchObject({ status: "pending", blocks: [], parent: "q:N", selectedChild: null, createdAt: 9 });
    expect(s.messages[4]).toMatchObject({ role: "user", content: "new", parent: parent === "0" ? null : parent, selectedChild: "N" });
    expect(base.messages).toHaveLength(4); // the input is left alone
  });

  it.each([
    ["a turn that is already there", made("T", "T0")],
    ["a parent that is not there", made("N", "nope")],
    ["no question", { id: "N", parentTurnId: "T" } as Turn],
  ])("leaves the session as it is for %s", (_name, turn) => {
    const base = session();
    expect(insertPendingTurn(base, turn)).toBe(base);
  });

  it("takes deltas at once and keeps them through the reload that brings the turn", () => {
    let s = insertPendingTurn(session(), made("N", "T"));
    s = applyDelta(s, "N", 0, "text", "Hel");
    s = applyDelta(s, "N", 0, "text", "lo");
    expect(answer(s, "N").blocks).toEqual([{ type: "text", text: "Hello" }]);
    // The server's copy, fetched a moment earlier: the answer has less.
    const d = sessionDetail();
    d.turns.push({ ...made("N", "T"), answer: { status: "streaming", blocks: [{ type: "text", text: "He" }], createdAt: 10 } });
    d.path.push("N");
    const reloaded = convertSession(d, s);
    expect(answer(reloaded, "N")).toMatchObject({ status: "streaming", blocks: [{ type: "text", text: "Hello" }] });
    expect(reloaded.messages[4]).toBe(s.messages[4]);
    expect(visibleMessages(reloaded).map((m) => m.id)).toEqual(["q:T0", "T0", "q:T", "T", "q:N", "N"]);
  });
});
