import { describe, expect, it } from "vitest";
import type { Block } from "../api/types";
import { t } from "../i18n";
import { SourceRegistry, formatSourceDate, drawableIcon } from "./sources";
import {
  buildAnswerModel,
  headerShown,
  headerTitle,
  visibleAnswerText,
  type SearchStep,
  type Step,
} from "./view_model";

// Block builders in the shapes the service and the importers produce.
const text = (s: string, citations?: { url: string; title?: string }[]): Block =>
  citations ? { type: "text", text: s, citations: citations.map((c) => ({ type: "web_search_result_location", ...c })) } : { type: "text", text: s };
const think = (s: string, elapsedSeconds?: number): Block =>
  elapsedSeconds === undefined ? { type: "thinking", thinking: s } : { type: "thinking", thinking: s, elapsedSeconds };
const search = (id: string, kind: string, queries: string[]): Block => ({
  type: "server_tool_use",
  id,
  name: "vantrel_web_search",
  kind,
  input: { action: "search", query: queries[0] ?? "", queries },
});
const hit = (url: string, title = "T " + url, extra: Record<string, unknown> = {}) => ({ type: "web_search_result", url, title, ...extra });
const searchResult = (id: string, items: unknown[]): Block => ({ type: "web_search_tool_result", tool_use_id: id, content: items });
const searchFailed = (id: string): Block => searchResult(id, [{ type: "web_search_tool_result_error", error_code: "unavailable" }]);
const use = (id: string, action: string, input: Record<string, unknown>, kind = "deep_search"): Block => ({
  type: "server_tool_use",
  id,
  kind,
  input: { action, ...input },
});
const page = (id: string, url: string, title: string | null, kind = "deep_search"): Block => ({
  type: "web_fetch_tool_result",
  tool_use_id: id,
  kind,
  content: { type: "web_fetch_result", url, content: { type: "document", title }, published_at: null },
});
const fetchErr = (id: string): Block => ({
  type: "web_fetch_tool_result",
  tool_use_id: id,
  kind: "deep_search",
  content: { type: "web_fetch_tool_result_error", error_code: "unavailable" },
});

// A compact picture of the steps: type, key and what each shows.
function shape(steps: Step[]): unknown[] {
  return steps.map((s) => {
    switch (s.type) {
      case "thinking":
        return [s.key, s.blocks.map((b) => b.thinking)];
      case "text":
        return [s.key, s.markdown];
      case "search":
        return [s.key, s.kind, s.queries, s.results.map((r) => r.index), s.status];
      case "open":
        return ["open", s.pages.map((p) => [p.id, p.url, p.title, p.status])];
      case "find":
        return ["find", s.patterns.map((p) => [p.pattern, p.status])];
      case "read_link":
        return ["read_link", s.links.map((p) => [p.url, p.title, p.status])];
    }
  });
}

describe("source registry", () => {
  it("keeps URLs unique and fills only the gaps of an existing entry", () => {
    const reg = new SourceRegistry();
    const a = reg.add({ url: "https://www.example.com/a" })!;
    expect([a.title, a.siteName, a.index]).toEqual(["https://www.example.com/a", "example.com", 1]);
    reg.add({ url: "https://b.org/", title: "B", siteName: "  Bee  ", snippet: "  s  " });
    const again = reg.add({ url: "https://www.example.com/a", title: "A", siteName: "Example", publishedAt: "2024-05-01", siteIcon: " data:image/png;base64,AA " })!;
    expect(again).toBe(a);
    expect(a).toMatchObject({ title: "A", siteName: "Example", publishedAt: "2024-05-01", siteIcon: "data:image/png;base64,AA", index: 1 });
    // Filled members are not overwritten by later ones.
    reg.add({ url: "https://www.example.com/a", title: "Other", siteName: "Other", publishedAt: "2020-01-01" });
    expect(a).toMatchObject({ title: "A", siteName: "Example", publishedAt: "2024-05-01" });
    expect(reg.list.map((s) => [s.index, s.siteName, s.snippet])).toEqual([
      [1, "Example", undefined],
      [2, "Bee", "s"],
    ]);
    expect(reg.add({ url: "  " })).toBeUndefined();
  });

  it("formats dates and filters icons", () => {
    const d = new Date(2024, 4, 3, 12);
    expect(formatSourceDate(d.getTime())).toBe("2024/05/03");
    expect(formatSourceDate(Math.floor(d.getTime() / 1000))).toBe("2024/05/03");
    expect(formatSourceDate("2024-05-03T12:00:00")).toBe("2024/05/03");
    expect(formatSourceDate("last week")).toBe("last week");
    expect(formatSourceDate(undefined)).toBe("");
    expect(drawableIcon("https://evil.example/icon.png")).toBeUndefined();
    expect(drawableIcon("data:image/png;base64,AA")).toBe("data:image/png;base64,AA");
    expect(drawableIcon("data:text/html;base64,AA")).toBeUndefined();
  });
});

describe("answer view model", () => {
  const cases: { name: string; blocks: Block[]; streaming?: boolean; steps: unknown[]; answer?: string }[] = [
    {
      name: "plain answer: no steps",
      blocks: [text("Hello "), text("world")],
      steps: [],
      answer: "Hello world",
    },
    {
      name: "thinking groups: consecutive blocks join, an empty first thinking is dropped, text before ends up as a step",
      blocks: [think(""), text("intro"), think("a"), think(""), think("b"), text("final")],
      steps: [
        ["text-1", "intro"],
        ["thinking-2", ["a", "", "b"]],
      ],
      answer: "final",
    },
    {
      name: "two plain searches separated by text merge into one step with the union of results",
      blocks: [
        search("s1", "search", ["q1"]),
        searchResult("s1", [hit("https://a.com"), hit("https://b.com")]),
        text("between"),
        search("s2", "search", ["q2"]),
        searchResult("s2", [hit("https://b.com"), hit("https://c.com")]),
        text("end"),
      ],
      steps: [["s1", "search", ["q1", "q2"], [1, 2, 3], "done"], ["text-2", "between"]],
      answer: "end",
    },
    {
      name: "two deep searches separated by text stay two steps; adjacent ones merge",
      blocks: [
        search("d1", "deep_search", ["q1"]),
        searchResult("d1", [hit("https://a.com")]),
        search("d2", "deep_search", ["q2"]),
        searchFailed("d2"),
        text("mid"),
        search("d3", "deep_search", ["q3"]),
        searchResult("d3", [hit("https://a.com")]),
      ],
      steps: [
        ["d1", "deep_search", ["q1", "q2"], [1], "done"],
        ["text-4", "mid"],
        ["d3", "deep_search", ["q3"], [1], "done"],
      ],
    },
    {
      name: "a tool use without result: failed when finished, wip while streaming",
      blocks: [search("s1", "search", ["q"]), text("x")],
      steps: [["s1", "search", ["q"], [], "failed"]],
      answer: "x",
    },
    {
      name: "a tool use without result while streaming is wip and merges to wip",
      streaming: true,
      blocks: [search("s1", "search", ["q"]), searchFailed("s1"), search("s2", "search", ["r"])],
      steps: [["s1", "search", ["q", "r"], [], "wip"]],
    },
    {
      name: "two failed searches merge to failed",
      blocks: [search("s1", "search", ["q"]), searchFailed("s1"), text("t"), search("s2", "search", ["r"]), { type: "web_search_tool_result", tool_use_id: "s2", content: { type: "web_search_tool_result_error" } }],
      steps: [["s1", "search", ["q", "r"], [], "failed"], ["text-2", "t"]],
    },
    {
      name: "open pages and finds group while adjacent; failed fetches carry their status",
      blocks: [
        use("o1", "open_page", { url: "https://a.com/x" }),
        page("o1", "https://a.com/x", "Page A"),
        use("o2", "open_page", { url: "https://b.com/y" }),
        fetchErr("o2"),
        use("f1", "find_in_page", { url: "", pattern: "needle" }),
        page("f1", "", null),
        use("f2", "find_in_page", { url: "", pattern: "hay" }),
        fetchErr("f2"),
        use("o3", "open_page", { url: "https://c.com" }),
      ],
      steps: [
        ["open", [["o1", "https://a.com/x", "Page A", "done"], ["o2", "https://b.com/y", "https://b.com/y", "failed"]]],
        ["find", [["needle", "done"], ["hay", "failed"]]],
        ["open", [["o3", "https://c.com", "https://c.com", "failed"]]],
      ],
    },
    {
      name: "a finished link reading is not shown but still splits the text",
      blocks: [
        text("a"),
        use("r1", "read_link", { url: "https://u.com" }, "read_link"),
        page("r1", "https://u.com", "U", "read_link"),
        use("r2", "read_link", { url: "" }, "read_link"),
        text("b"),
      ],
      steps: [["text-0", "a"]],
      answer: "b",
    },
    {
      name: "a link reading still running is shown and joins the last reading step",
      streaming: true,
      blocks: [use("r1", "read_link", { url: "https://u.com" }, "read_link"), use("r2", "read_link", { url: "https://v.com" }, "read_link")],
      steps: [["read_link", [["https://u.com", "https://u.com", "wip"], ["https://v.com", "https://v.com", "wip"]]]],
    },
    {
      name: "template texts are left out of the steps and do not end a thinking group",
      blocks: [think("a"), { type: "text", text: "canned", isTemplate: true }, think("b")],
      steps: [["thinking-0", ["a", "b"]]],
    },
    {
      name: "a blank text run makes no step; a whitespace-only answer is kept as text",
      blocks: [text("  \n"), search("s", "search", []), searchResult("s", []), text(" ")],
      steps: [["s", "search", [], [], "done"]],
      answer: " ",
    },
  ];
  it.each(cases)("$name", ({ blocks, streaming, steps, answer }) => {
    const m = buildAnswerModel(blocks, streaming ?? false);
    expect(shape(m.steps)).toEqual(steps);
    expect(m.answer?.plain).toBe(answer);
  });

  it("numbers citations by the registry: search results first, duplicates within a block once", () => {
    const blocks = [
      search("s1", "search", ["q"]),
      searchResult("s1", [hit("https://a.com", "A", { site_name: "Site A", page_age: "2024-01-02", snippet: " snip " }), hit("https://b.com", "B")]),
      text("First claim.  \n", [{ url: "https://b.com" }, { url: "https://b.com" }, { url: "https://new.com", title: "New" }]),
      text("Second", [{ url: "https://a.com", title: "Ignored" }]),
      text(" plain"),
    ];
    const m = buildAnswerModel(blocks, false);
    expect(m.answer).toEqual({
      markdown: "First claim.[citation:2][citation:3]  \nSecond[citation:1] plain",
      plain: "First claim.  \nSecond plain",
    });
    expect(m.sources.map((s) => [s.index, s.url, s.title, s.siteName])).toEqual([
      [1, "https://a.com", "A", "Site A"],
      [2, "https://b.com", "B", "b.com"],
      [3, "https://new.com", "New", "new.com"],
    ]);
    expect(m.searchResults.map((s) => s.index)).toEqual([1, 2]);
    expect(m.sources[0]).toMatchObject({ publishedAt: "2024-01-02", snippet: "snip" });
  });

  it("registers deep-search page opens but not as search results", () => {
    const m = buildAnswerModel(
      [use("o1", "open_page", { url: "https://p.com" }), page("o1", "https://p.com", "P"), text("x", [{ url: "https://p.com" }])],
      false,
    );
    expect(m.sources.map((s) => [s.index, s.title])).toEqual([[1, "P"]]);
    expect(m.searchResults).toEqual([]);
    expect(m.answer?.markdown).toBe("x[citation:1]");
  });

  it("keeps the results of a merged search step in first-appearance order", () => {
    const m = buildAnswerModel(
      [search("s1", "image_search", []), searchResult("s1", [hit("https://x.com")]), search("s2", "image_search", ["cat"]), searchResult("s2", [hit("https://y.com"), hit("https://x.com")])],
      false,
    );
    const step = m.steps[0] as SearchStep;
    expect([step.queries, step.results.map((r) => r.url)]).toEqual([["cat"], ["https://x.com", "https://y.com"]]);
  });
});

describe("header and visible text", () => {
  const title = (blocks: Block[], thinking: boolean, streaming: boolean) => {
    const m = buildAnswerModel(blocks, streaming);
    return headerTitle(m, blocks, { thinking, streaming });
  };
  it.each([
    { name: "0.4 s in a finished answer counts as 1", blocks: [think("a", 0.4), text("x")], thinking: false, streaming: false, want: { key: "messageThinkDuration", params: { count: 1 } } },
    { name: "durations add up and round", blocks: [think("a", 2.4), think("b", 1.3), text("x")], thinking: true, streaming: false, want: { key: "messageThinkDurationPlural", params: { count: 4 } } },
    { name: "a block without time makes the duration unknown", blocks: [think("a", 2), think("b"), text("x")], thinking: true, streaming: false, want: { key: "thinkingSwitch" } },
    { name: "no text and not streaming: stopped", blocks: [think("a")], thinking: true, streaming: false, want: { key: "messageThinkStopped" } },
    { name: "streaming, deep search running", blocks: [think("a"), search("s", "deep_search", ["q"])], thinking: true, streaming: true, want: { key: "deepSearchSearching" } },
    { name: "streaming, image search running", blocks: [search("s", "image_search", [])], thinking: true, streaming: true, want: { key: "imageSearching" } },
    { name: "streaming, page open running", blocks: [use("o", "open_page", { url: "https://a.com" })], thinking: true, streaming: true, want: { key: "groupTitleToolOpen" } },
    { name: "streaming, link reading running", blocks: [use("r", "read_link", { url: "https://a.com" }, "read_link")], thinking: true, streaming: true, want: { key: "readingLink" } },
    { name: "streaming, thinking", blocks: [think("a")], thinking: true, streaming: true, want: { key: "messageThinking" } },
    { name: "thinking off and no thinking step: no title", blocks: [search("s", "search", ["q"]), text("x")], thinking: false, streaming: false, want: undefined },
  ])("$name", ({ blocks, thinking, streaming, want }) => {
    expect(title(blocks, thinking, streaming)).toEqual(want);
  });

  it("shows the header for steps or streaming thinking, never for refusals", () => {
    const withSteps = buildAnswerModel([think("a"), text("x")], false);
    const bare = buildAnswerModel([text("x")], false);
    expect(headerShown(withSteps, { thinking: false, streaming: false })).toBe(true);
    expect(headerShown(bare, { thinking: false, streaming: false })).toBe(false);
    expect(headerShown(bare, { thinking: true, streaming: true })).toBe(true);
    expect(headerShown(withSteps, { thinking: true, streaming: false, stopReason: "refusal" })).toBe(false);
  });

  it("joins the answer and the template text for copy and read-aloud", () => {
    expect(visibleAnswerText([think("no"), text("a"), search("s", "search", []), text("b", [{ url: "https://x.com" }]), { type: "text", text: "tpl", isTemplate: true }])).toBe("b\n\ntpl");
    expect(visibleAnswerText([text("only")])).toBe("only");
    expect(visibleAnswerText([], "refusal")).toBe(t("replyRefused"));
    expect(visibleAnswerText([{ type: "text", text: "no way", isTemplate: true }], "refusal")).toBe("no way");
  });
});
