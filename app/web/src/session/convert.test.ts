import { describe, expect, it } from "vitest";
import type { SessionDetail, Turn } from "../api/types";
import {
  convertSession,
  runningAnswer,
  selectLocally,
  versionsOf,
  visibleMessages,
  type AnswerMessage,
  type QuestionMessage,
} from "./convert";

// A turn with a done answer unless `answer` changes it; null for none.
function turn(id: string, parent: string, createdAt: number, answer: Partial<NonNullable<Turn["answer"]>> | null = {}): Turn {
  return {
    id,
    parentTurnId: parent,
    createdAt,
    q: { text: `q ${id}`, createdAt: createdAt + 1 },
    answer: answer ? { status: "done", blocks: [{ type: "text", text: `a ${id}` }], createdAt: createdAt + 5, ...answer } : undefined,
  };
}

// A tree: A at the root with B as its retry (same parent "0"); C follows A,
// D follows B. The path shows B then D.
function detail(): SessionDetail {
  return {
    session: { id: "S", title: "t", ownerDeviceId: "dev", createdAt: 1, updatedAt: 2 },
    turns: [
      turn("D", "B", 40, { status: "streaming", blocks: [] }),
      turn("A", "0", 10),
      turn("C", "A", 30, { status: "aborted", stopReason: "error" }),
      turn("B", "0", 20, { model: "m", thinking: true, search: false, durationMs: 1500, usage: { output_tokens: 3 } }),
    ],
    path: ["B", "D"],
    readOnly: true,
    hasOpenTurn: false,
  };
}

describe("convertSession", () => {
  const s = convertSession(detail());
  const byId = new Map(s.messages.map((m) => [m.id, m]));

  it("makes two messages per turn in the order of the turns' creation", () => {
    expect(s.messages.map((m) => m.id)).toEqual(["q:A", "A", "q:B", "B", "q:C", "C", "q:D", "D"]);
    expect(s.rootId).toBe("q:B");
    expect(s.readOnly).toBe(true);
    expect(s.id).toBe("S");
  });

  it("links questions and answers", () => {
    const qa = byId.get("q:A") as QuestionMessage;
    expect(qa).toMatchObject({ role: "user", content: "q A", parent: null, selectedChild: "A", createdAt: 11 });
    expect((byId.get("q:C") as QuestionMessage).parent).toBe("A");
    const b = byId.get("B") as AnswerMessage;
    expect(b).toMatchObject({
      role: "assistant",
      parent: "q:B",
      selectedChild: "q:D",
      model: "m",
      thinking: true,
      search: false,
      durationMs: 1500,
      usage: { output_tokens: 3 },
      createdAt: 25,
      status: "done",
    });
    // An answer off the path has no shown child; the last one on it neither.
    expect((byId.get("A") as AnswerMessage).selectedChild).toBeNull();
    expect((byId.get("D") as AnswerMessage).selectedChild).toBeNull();
  });

  it.each([
    ["A", "done"],
    ["C", "stopped"],
    ["D", "streaming"],
  ])("answer %s has status %s", (id, status) => {
    expect((byId.get(id) as AnswerMessage).status).toBe(status);
  });

  it("gives a turn without answer a pending answer with no blocks at the turn's time", () => {
    const d = detail();
    d.turns.push(turn("E", "D", 50, null));
    d.path.push("E");
    const e = convertSession(d).messages.find((m) => m.id === "E") as AnswerMessage;
    expect(e).toMatchObject({ status: "pending", blocks: [], createdAt: 50 });
    expect(runningAnswer(convertSession(d))?.id).toBe("D");
  });

  it("follows selected children for the visible conversation", () => {
    expect(visibleMessages(s).map((m) => m.id)).toEqual(["q:B", "B", "q:D", "D"]);
  });

  it("counts versions among messages sharing a parent", () => {
    expect(versionsOf(s, byId.get("q:B")!)).toEqual({ ids: ["q:A", "q:B"], index: 1 });
    expect(versionsOf(s, byId.get("q:D")!)).toEqual({ ids: ["q:D"], index: 0 });
    expect(versionsOf(s, byId.get("B")!)).toEqual({ ids: ["B"], index: 0 });
  });

  it("switches a version locally: the root, or the parent's shown child", () => {
    const r = selectLocally(s, "q:A");
    expect(r.rootId).toBe("q:A");
    expect(visibleMessages(r).map((m) => m.id)).toEqual(["q:A", "A"]);
    expect(s.rootId).toBe("q:B"); // the original is left alone
  });

  it("maps attachments and an empty path", () => {
    const d = detail();
    d.path = [];
    d.turns = [
      {
        ...turn("A", "0", 1),
        q: {
          text: "",
          createdAt: 2,
          attachments: [
            { id: "f1", name: "a.png", mime: "image/png", size: 10, isImage: true },
            { blobId: "b2", name: "b.txt", mime: "text/plain", size: 3 },
          ],
        },
      },
    ];
    const c = convertSession(d);
    expect(c.rootId).toBeNull();
    expect(visibleMessages(c)).toEqual([]);
    expect((c.messages[0] as QuestionMessage).files).toEqual([
      { id: "f1", name: "a.png", mime: "image/png", size: 10, isImage: true },
      { id: "b2", name: "b.txt", mime: "text/plain", size: 3, isImage: false },
    ]);
  });
});
