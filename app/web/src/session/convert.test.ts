import { describe, expect, it } from "vitest";
import type { SessionDetail, Turn } from "../api/types";
import {
  convertSession,
  runningAnswer,
  selectLocally,
  selectionsToShow,
  versionsOf,
  allVersions,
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
    const all = allVersions(s);
    for (const m of s.messages) expect(all.get(m.id)).toEqual(versionsOf(s, m));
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

describe("convertSession against the earlier conversion", () => {
  const prev = convertSession(detail());

  it("returns the earlier conversion itself when nothing changed", () => {
    expect(convertSession(detail(), prev)).toBe(prev);
  });

  it("keeps the objects of unchanged messages and makes new ones for changed ones", () => {
    const d = detail();
    d.turns = d.turns.map((x) => (x.id === "C" ? { ...x, answer: { ...x.answer!, blocks: [{ type: "text", text: "new" }] } } : x));
    d.session = { ...d.session, title: "t" }; // same content, new object
    const next = convertSession(d, prev);
    expect(next).not.toBe(prev);
    expect(next.session).toBe(prev.session);
    next.messages.forEach((m, i) => {
      if (m.id === "C") expect(m).not.toBe(prev.messages[i]);
      else expect(m).toBe(prev.messages[i]);
    });
    expect((next.messages.find((m) => m.id === "C") as AnswerMessage).blocks).toEqual([{ type: "text", text: "new" }]);
  });

  it("keeps the message list when only the path moved, and redraws the answers whose shown child changed", () => {
    const d = detail();
    d.path = ["A", "C"];
    const next = convertSession(d, prev);
    expect(next.rootId).toBe("q:A");
    expect(visibleMessages(next).map((m) => m.id)).toEqual(["q:A", "A", "q:C", "C"]);
    const changed = next.messages.filter((m, i) => m !== prev.messages[i]).map((m) => m.id);
    expect(changed).toEqual(["A", "B"]); // A now shows C; B no longer shows D
  });

  it("ignores a conversion of another session", () => {
    const other = { ...detail(), session: { ...detail().session, id: "S2" } };
    const next = convertSession(other, prev);
    expect(next.messages.some((m, i) => m === prev.messages[i])).toBe(false);
  });

  // A running answer whose blocks the feed has grown keeps them while they
  // continue what the server stored; otherwise the stored ones win.
  it.each([
    ["stored nothing yet", [], true],
    ["stored a prefix of the text", [{ type: "text", text: "He" }], true],
    ["stored the same", [{ type: "text", text: "Hello" }, { type: "thinking", thinking: "" }], true],
    ["stored more text", [{ type: "text", text: "Hello world" }], false],
    ["stored other text", [{ type: "text", text: "Hi" }], false],
    ["stored another block type", [{ type: "tool_use", text: "He" }], false],
    ["stored more blocks", [{ type: "text", text: "Hello" }, { type: "thinking", thinking: "" }, { type: "text", text: "" }], false],
  ])("a live answer when the server %s", (_name, stored, keepsLocal) => {
    const local = [{ type: "text", text: "Hello" }, { type: "thinking", thinking: "" }];
    const withBlocks = (blocks: typeof stored) => {
      const d = detail();
      d.turns = d.turns.map((x) => (x.id === "D" ? { ...x, answer: { ...x.answer!, status: "streaming", blocks } } : x));
      return d;
    };
    const cached = convertSession(withBlocks(local));
    const next = convertSession(withBlocks(stored), cached);
    const d = next.messages.find((m) => m.id === "D") as AnswerMessage;
    expect(d.blocks).toEqual(keepsLocal ? local : stored);
  });

  it("takes the stored blocks once the answer is done", () => {
    const d = detail();
    d.turns = d.turns.map((x) => (x.id === "D" ? { ...x, answer: { ...x.answer!, status: "streaming", blocks: [{ type: "text", text: "Hello" }] } } : x));
    const cached = convertSession(d);
    d.turns = d.turns.map((x) => (x.id === "D" ? { ...x, answer: { ...x.answer!, status: "done", blocks: [{ type: "text", text: "He" }] } } : x));
    const next = convertSession(d, cached).messages.find((m) => m.id === "D") as AnswerMessage;
    expect(next).toMatchObject({ status: "done", blocks: [{ type: "text", text: "He" }] });
  });
});

describe("visibleMessages", () => {
  it("gives the same array for the same session and follows changed messages and links", () => {
    const s = convertSession(detail());
    const first = visibleMessages(s);
    expect(visibleMessages(s)).toBe(first);
    // A changed answer on the path replaces its entry only.
    const grown = { ...s, messages: s.messages.map((m) => (m.id === "D" ? { ...m, blocks: [{ type: "text", text: "x" }] } : m)) };
    const second = visibleMessages(grown);
    expect(second.map((m) => m.id)).toEqual(["q:B", "B", "q:D", "D"]);
    expect(second[3]).toBe(grown.messages.find((m) => m.id === "D"));
    expect(second.slice(0, 3)).toEqual(first.slice(0, 3));
    second.slice(0, 3).forEach((m, i) => expect(m).toBe(first[i]));
    // A changed message off the path keeps the array.
    const offPath = { ...grown, messages: grown.messages.map((m) => (m.id === "C" ? { ...m, blocks: [] } : m)) };
    expect(visibleMessages(offPath)).toBe(second);
    // A changed link is followed, also from a list of the same length.
    const rootA = selectLocally(offPath, "q:A");
    expect(visibleMessages(rootA).map((m) => m.id)).toEqual(["q:A", "A"]);
    expect(visibleMessages(selectLocally(rootA, "q:C")).map((m) => m.id)).toEqual(["q:A", "A", "q:C", "C"]);
    // And the earlier sessions still give their own paths.
    expect(visibleMessages(s)).toBe(first);
  });
});

describe("selectionsToShow", () => {
  // Two versions at the root, A and B; A has the versions C and E, C has F;
  // B has D. Answers off the shown path have no shown child here.
  function tree(path: string[]): SessionDetail {
    return {
      ...detail(),
      turns: [turn("A", "0", 10), turn("B", "0", 20), turn("C", "A", 30), turn("E", "A", 40), turn("F", "C", 50), turn("D", "B", 60)],
      path,
    };
  }

  it.each([
    [["B", "D"], "D", []],
    [["B", "D"], "B", []],
    [["B", "D"], "A", ["q:A"]],
    [["B", "D"], "F", ["q:A", "q:C", "q:F"]],
    [["A", "C"], "E", ["q:E"]],
    [["A", "C"], "F", ["q:F"]],
    [["A", "C"], "D", ["q:B", "q:D"]],
    [["B", "D"], "nope", []],
  ])("with the path %j, shows %s by choosing %j", (path, target, want) => {
    const s = convertSession(tree(path));
    const ids = selectionsToShow(s, target);
    expect(ids).toEqual(want);
    // Chosen one after another, they put the turn on the visible path.
    const shown = ids.reduce(selectLocally, s);
    if (target !== "nope") expect(visibleMessages(shown).map((m) => m.id)).toContain(`q:${target}`);
  });
});
