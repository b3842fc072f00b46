import { describe, expect, it } from "vitest";
import type { AnswerMessage, QuestionMessage } from "../session/convert";
import { parseMarkdownCached } from "../render/markdown/parse";
import { DrawQueue, PrepareQueue, TAIL_ROWS, drawnAtMount, placeholderHeight, placeholderText, rememberHeight, spacerHeight, tailFrom, type FrameClock } from "./windowing";

function answer(id: string, text: string, extra: Partial<AnswerMessage> = {}): AnswerMessage {
  return { id, turnId: id, role: "assistant", createdAt: 0, blocks: [{ type: "text", text }], status: "done", parent: `q:${id}`, selectedChild: null, ...extra };
}

function question(id: string, content: string): QuestionMessage {
  return { id: `q:${id}`, turnId: id, role: "user", content, files: [], createdAt: 0, parent: null, selectedChild: id };
}

// A clock whose frames run when the test says, and whose time moves by
// what each draw costs.
function manualClock() {
  let t = 0;
  let pending: (() => void)[] = [];
  const clock: FrameClock = { next: (cb) => void pending.push(cb), now: () => t };
  return {
    clock,
    spend: (ms: number) => (t += ms),
    frame: () => {
      const run = pending;
      pending = [];
      for (const cb of run) cb();
    },
    scheduled: () => pending.length,
  };
}

describe("drawnAtMount", () => {
  it.each([
    ["the last row", 999, 994, null, true],
    ["the first row of the tail", 994, 994, null, true],
    ["just above the tail", 993, 994, null, false],
    ["the first row of a long chat", 0, 994, null, false],
    ["every row of a short chat", 0, 0, null, true],
    ["the switched question", 500, 994, 500, true],
    ["the rows on screen after a switch", 510, 994, 500, true],
    ["far below a switch", 560, 994, 500, false],
    ["far above a switch", 400, 994, 500, false],
  ])("%s", (_, index, drawFrom, sw, want) => {
    expect(drawnAtMount(index, drawFrom, sw)).toBe(want);
  });
});

describe("tailFrom", () => {
  const line = "A line of text that is long enough to take most of a line in the column.";
  const tall = (id: string) => answer(id, Array.from({ length: 60 }, () => line).join("\n\n"));
  const short = (id: string) => answer(id, "Short.");
  const turns = (make: (id: string) => AnswerMessage, n: number) =>
    Array.from({ length: n }, (_, i) => [question(`${make.name}${i}`, "Why?"), make(`${make.name}${i}`)]).flat();
  it.each([
    ["answers taller than the screen: the last turn alone", turns(tall, 10), 800, 18],
    ["short answers: three turns at most", turns(short, 10), 800, 20 - TAIL_ROWS],
    ["a conversation shorter than the tail: every row", turns(short, 2), 800, 0],
    ["an empty conversation", [], 800, 0],
  ])("%s", (_, messages, viewPx, want) => {
    expect(tailFrom(messages, viewPx)).toBe(want);
  });
});

describe("placeholders", () => {
  it("hold the text search in page should find, without citation marks", () => {
    const a = answer("t1", "Use **indexes**[citation:1] for lookups.", {
      blocks: [
        { type: "thinking", thinking: "the user wants speed" },
        { type: "text", text: "Use **indexes**[citation:1] for lookups." },
        { type: "server_tool_use", id: "x", name: "web_search", input: { query: "q" } },
        { type: "text", text: "Second part." },
      ],
    });
    expect(placeholderText(a)).toBe("Use **indexes** for lookups.\n\nSecond part.\n\nthe user wants speed");
    expect(placeholderText(question("t1", "How do\nI index?"))).toBe("How do\nI index?");
  });

  it("are about as tall as their text, and as tall as the row measured once drawn", () => {
    const short = answer("s", "One line.");
    const long = answer("l", Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with enough words to fill most of one line of the column here.`).join("\n\n"));
    const code = answer("c", "```python\n" + "x = 1\n".repeat(30) + "```");
    expect(placeholderHeight(short)).toBeLessThan(120);
    expect(placeholderHeight(long)).toBeGreaterThan(1000);
    expect(placeholderHeight(code)).toBeGreaterThan(30 * 18);
    rememberHeight("l", 1234);
    expect(placeholderHeight(long)).toBe(1234);
    // A spacer stands for the first rows with the gaps between them.
    expect(spacerHeight([short, long, code], 2)).toBe(placeholderHeight(short) + 1234 + 12);
    expect(spacerHeight([short, long, code], 0)).toBe(0);
  });
});

describe("DrawQueue", () => {
  it("draws the rows nearest the viewport first, within the budget of each frame", () => {
    const c = manualClock();
    const q = new DrawQueue(c.clock, 8);
    const drawn: string[] = [];
    const row = (key: string, distance: number, cost: number) => q.want(key, () => (drawn.push(key), c.spend(cost)), () => distance);
    row("far", 900, 5);
    row("near", 0, 5);
    row("mid", 300, 5);
    row("gone", 100, 5);
    q.drop("gone");
    expect(c.scheduled()).toBe(1); // one frame for all of them
    c.frame();
    expect(drawn).toEqual(["near", "mid"]); // 10 ms spent: the budget of 8 is used up
    c.frame();
    expect(drawn).toEqual(["near", "mid", "far"]);
    expect(q.size).toBe(0);
    expect(c.scheduled()).toBe(0);
  });

  it("leaves rows beyond its reach waiting, without frames, until poked", () => {
    const c = manualClock();
    const q = new DrawQueue(c.clock, 8, () => {}, 1000);
    const drawn: string[] = [];
    const dist = new Map([
      ["near", 200],
      ["far", 5000],
    ]);
    for (const k of dist.keys()) q.want(k, () => drawn.push(k), () => dist.get(k) as number);
    c.frame();
    expect(drawn).toEqual(["near"]);
    expect(c.scheduled()).toBe(0); // nothing within reach: no frame runs for "far"
    dist.set("far", 600); // scrolled nearer
    q.poke();
    c.frame();
    expect(drawn).toEqual(["near", "far"]);
    expect(q.size).toBe(0);

    // Undrawing a far row is wanted however far it is, after nearer draws.
    q.want("undraw", () => drawn.push("undraw"), () => 9000, true);
    q.want("next", () => drawn.push("next"), () => 100);
    c.frame();
    expect(drawn).toEqual(["near", "far", "next", "undraw"]);
    expect(c.scheduled()).toBe(0);
  });

  it("draws at least one row per frame, however slow", () => {
    const c = manualClock();
    const q = new DrawQueue(c.clock, 8);
    const drawn: string[] = [];
    for (const k of ["a", "b"]) q.want(k, () => (drawn.push(k), c.spend(50)), () => 0);
    c.frame();
    expect(drawn).toHaveLength(1);
    c.frame();
    expect(drawn).toHaveLength(2);
  });
});

describe("parseMarkdownCached", () => {
  it("gives the same tree for the same text and options, another for other ones", () => {
    const a = parseMarkdownCached("Hello [citation:2] *there*", true, 2);
    expect(parseMarkdownCached("Hello [citation:2] *there*", true, 2)).toBe(a);
    const fewer = parseMarkdownCached("Hello [citation:2] *there*", true, 1);
    expect(fewer).not.toBe(a);
    expect(JSON.stringify(a)).toContain('"citation"');
    expect(JSON.stringify(fewer)).not.toContain('"citation"');
  });
});

describe("PrepareQueue", () => {
  it("prepares the rows around a drawn one while idle, nearest first, each once", () => {
    let idle: ((left: () => number) => void)[] = [];
    const runIdle = (left: () => number) => {
      const run = idle;
      idle = [];
      run.forEach((cb) => cb(left));
    };
    const q = new PrepareQueue({ later: (cb) => void idle.push(cb) });
    const ran: number[] = [];
    let t = 0; // idle milliseconds left; each job takes 6
    for (const i of [5, 6, 8, 9, 30]) q.register(i, () => (ran.push(i), (t -= 6)));
    const unregister = q.register(4, () => ran.push(4));
    unregister(); // row 4 was drawn or unmounted meanwhile
    q.around(7); // row 7 is drawn
    runIdle(() => 3); // too short for a job: none runs, the queue waits
    expect(ran).toEqual([]);
    t = 25;
    runIdle(() => t);
    expect(ran).toEqual([6, 8, 5]); // stopped with 7 ms left
    t = 50;
    runIdle(() => t);
    expect(ran).toEqual([6, 8, 5, 9]); // 30 is too far from row 7; 4 is gone
    for (const i of [10, 12, 13, 14]) q.register(i, () => (ran.push(i), (t -= 6)));
    q.around(11);
    t = 50;
    runIdle(() => t); // a long idle period is used in slices of about 16 ms
    expect(ran).toEqual([6, 8, 5, 9, 10, 12, 13]);
    runIdle(() => t);
    expect(ran).toEqual([6, 8, 5, 9, 10, 12, 13, 14]);
    expect(q.pending).toBe(0);
    q.around(8); // prepared rows do not run again
    t = 50;
    runIdle(() => t);
    expect(ran).toEqual([6, 8, 5, 9, 10, 12, 13, 14]);
  });
});
