import { describe, expect, it } from "vitest";
import { parseTimestamp } from "./checks";
import { convertConversation, type ArchiveMessage, type AssistantMessage, type UserMessage } from "./conversation";
import { BackupError } from "./errors";
import { ask, conversation, fileRecord, message, reply, TS_MS } from "./testing/export_fixture";

type Obj = Record<string, unknown>;

function convert(doc: Obj, claims = new Map<string, string>()) {
  return convertConversation(doc, doc.id as string, claims);
}

function keyOf(fn: () => unknown): string {
  try {
    fn();
  } catch (e) {
    if (e instanceof BackupError) return e.key;
    throw e;
  }
  return "accepted";
}

const byId = (ms: ArchiveMessage[]) => Object.fromEntries(ms.map((m) => [m.id, m]));

describe("message tree", () => {
  it.each<[string, Obj[], number, string]>([
    ["repeated id", [ask(1, null, "a"), reply(2, 1, "b"), reply(2, 1, "c")], 2, "backupInvalidBranches"],
    ["orphan", [ask(1, null, "a"), reply(3, 2, "b")], 3, "backupInvalidBranches"],
    ["parent with a higher id", [ask(2, null, "a"), reply(1, 2, "b")], 1, "backupInvalidBranches"],
    ["root that is an answer", [reply(1, null as unknown as number, "b")], 1, "backupInvalidBranches"],
    ["answer to an answer", [ask(1, null, "a"), reply(2, 1, "b"), reply(3, 2, "c")], 3, "backupInvalidBranches"],
    ["question under a question", [ask(1, null, "a"), ask(2, 1, "b")], 2, "backupInvalidBranches"],
    ["missing current message", [ask(1, null, "a"), reply(2, 1, "b")], 7, "backupInvalidBranches"],
    ["message with a bad status", [ask(1, null, "a"), reply(2, 1, "b", { status: "DONE" })], 2, "backupIncomplete"],
    ["message with a negative id", [ask(-1, null, "a")], 0, "backupIncomplete"],
    ["message without fragments", [{ ...ask(1, null, "a"), fragments: undefined }], 1, "backupIncomplete"],
    ["message with a bad time", [{ ...ask(1, null, "a"), inserted_at: "2025-02-30T00:00:00Z" }], 1, "backupIncomplete"],
  ])("%s", (_name, messages, current, key) => {
    expect(keyOf(() => convert(conversation("c", messages, current)))).toBe(key);
  });

  it("selects the path to the current message; other forks keep their highest-id child", () => {
    // 1 -> answers 2 and 3; current is under the older answer 2:
    // 2 -> questions 4 (current path) and 6; 4 -> answers 5 and 7;
    // 3 -> question 8 -> answers 9 and 10 (off the path).
    const msgs = [
      ask(1, null, "q1"),
      reply(2, 1, "a-old"),
      reply(3, 1, "a-new"),
      ask(4, 2, "q2"),
      reply(5, 4, "current"),
      ask(6, 2, "q2-edit"),
      reply(7, 4, "later"),
      ask(8, 3, "q3"),
      reply(9, 8, "x"),
      reply(10, 8, "y"),
    ];
    const conv = convert(conversation("c", msgs, 5));
    const m = byId(conv.messages);
    expect(conv.messages.map((x) => x.id)).toEqual(["1", "2", "3", "4", "5", "6", "7", "8", "9", "10"]);
    expect(Object.fromEntries(conv.messages.map((x) => [x.id, x.selectedChildId]))).toEqual({
      "1": "2",
      "2": "4",
      "3": "8",
      "4": "5",
      "5": null,
      "6": null,
      "7": null,
      "8": "10",
      "9": null,
      "10": null,
    });
    expect(m["4"].parentId).toBe("2");
    expect(m["1"].parentId).toBeNull();
  });

  it("sorts messages by id and accepts a conversation without messages", () => {
    const conv = convert(conversation("c", [reply(2, 1, "b"), ask(1, null, "a")], 2));
    expect(conv.messages.map((x) => x.id)).toEqual(["1", "2"]);
    expect(convert(conversation("e", [], 0, null))).toMatchObject({ id: "e", title: "", messages: [], createdAt: TS_MS });
  });
});

describe("messages", () => {
  it("joins request texts and lists file records", () => {
    const user = message(1, null, "USER", [
      { type: "REQUEST", content: "a" },
      { type: "FILE", files: [fileRecord("f1", "x.png", "chat_sessions/c_files/x.png"), fileRecord("f2", "doc.pdf", null, false, 99)] },
      { type: "REQUEST", content: "b" },
      { type: "REQUEST", content: 5 },
    ]);
    const m = convert(conversation("c", [user], 1)).messages[0] as UserMessage;
    expect(m).toMatchObject({ role: "user", content: "ab", createdAt: TS_MS });
    expect(m.files).toEqual([
      { fileId: "f1", name: "x.png", size: 4, isImage: true },
      { fileId: "f2", name: "doc.pdf", size: 99, isImage: false },
    ]);
  });

  it.each<[string, AssistantMessage["status"]]>([
    ["FINISHED", "done"],
    ["CONTENT_FILTER", "done"],
    ["FAILED", "error"],
    ["CONTEXT_LENGTH_EXCEEDED", "error"],
    ["TIMEOUT", "error"],
    ["INCOMPLETE", "stopped"],
    ["WIP", "stopped"],
  ])("answer status %s is %s", (status, want) => {
    const conv = convert(conversation("c", [ask(1, null, "q"), reply(2, 1, "a", { status, thinking_enabled: true })], 2));
    expect(conv.messages[1]).toMatchObject({ status: want, thinking: true, search: false });
  });

  const blocksOf = (fragments: Obj[], more: Obj = {}) =>
    (convert(conversation("c", [ask(1, null, "q"), message(2, 1, "ASSISTANT", fragments, more)], 2)).messages[1] as AssistantMessage).blocks;

  it("drops fragments that break their rules", () => {
    expect(
      blocksOf([
        { type: "THINK", content: "no elapsed key" },
        { type: "THINK", content: "t", elapsed_secs: null },
        { type: "THINK", content: "t2", elapsed_secs: 2.5 },
        { type: "RESPONSE" },
        { type: "TIP", content: "x", style: "LOUD" },
        { type: "TOOL_FIND", status: "FINISHED", pattern: null },
        { type: "SOMETHING_NEW", content: "x" },
        "not an object" as unknown as Obj,
        { type: "RESPONSE", content: "ok" },
      ]),
    ).toEqual([
      { type: "thinking", thinking: "t" },
      { type: "thinking", thinking: "t2", elapsedSeconds: 2.5 },
      { type: "text", text: "ok" },
    ]);
  });

  it("turns tool fragments into tool blocks", () => {
    const result = (url: string, more: Obj = {}) => ({ url, title: "T", snippet: "S", published_at: null, site_name: null, ...more });
    const blocks = blocksOf([
      { type: "TOOL_SEARCH", queries: ["q1", "q2"], results: [result("https://a.com", { site_icon: "javascript:x" }), result("ftp://b")] },
      { type: "TOOL_SEARCH", queries: [], results: [], status: "FAILED" },
      { type: "TOOL_SEARCH", queries: ["w"], results: [], status: "WIP" },
      { type: "TOOL_OPEN", status: "FINISHED", url: "https://p.com", title: "P", published_at: "2024-01-01T00:00:00Z" },
      { type: "TOOL_OPEN", status: "FINISHED", url: "file:///etc", title: null, published_at: null },
      { type: "TOOL_FIND", status: "NO_RESULT", pattern: "x" },
      { type: "READ_LINK", results: [{ signature: "sig", url: "https://r.com", title: "R" }, { signature: " ", url: "nope" }, { signature: "s2" }] },
    ]);
    const caller = { type: "direct" };
    const doc = (url: string, title: string | null, published: unknown) => ({
      type: "web_fetch_result",
      url,
      content: { type: "document", source: { type: "text", media_type: "text/plain", data: "" }, title },
      published_at: published,
    });
    expect(blocks).toEqual([
      { type: "server_tool_use", id: "history-2-0", name: "vantrel_web_search", input: { action: "search", query: "q1", queries: ["q1", "q2"] }, kind: "deep_search", caller },
      {
        type: "web_search_tool_result",
        tool_use_id: "history-2-0",
        kind: "deep_search",
        content: [{ type: "web_search_result", url: "https://a.com", title: "T", snippet: "S", site_icon: null, site_name: null, page_age: null, encrypted_content: "" }],
      },
      { type: "server_tool_use", id: "history-2-1", name: "vantrel_web_search", input: { action: "search", query: "", queries: [] }, kind: "deep_search", caller },
      { type: "web_search_tool_result", tool_use_id: "history-2-1", kind: "deep_search", content: [{ type: "web_search_tool_result_error", error_code: "unavailable" }] },
      { type: "server_tool_use", id: "history-2-2", name: "vantrel_web_search", input: { action: "search", query: "w", queries: ["w"] }, kind: "deep_search", caller },
      { type: "server_tool_use", id: "history-2-3", name: "vantrel_web_search", input: { action: "open_page", url: "https://p.com" }, kind: "deep_search", caller },
      { type: "web_fetch_tool_result", tool_use_id: "history-2-3", kind: "deep_search", content: doc("https://p.com", "P", "2024-01-01T00:00:00Z") },
      { type: "server_tool_use", id: "history-2-5", name: "vantrel_web_search", input: { action: "find_in_page", url: "", pattern: "x" }, kind: "deep_search", caller },
      { type: "web_fetch_tool_result", tool_use_id: "history-2-5", kind: "deep_search", content: { type: "web_fetch_tool_result_error", error_code: "unavailable" } },
      { type: "server_tool_use", id: "history-2-6-0", name: "vantrel_read_url", input: { action: "read_link", url: "https://r.com" }, kind: "read_link", caller },
      { type: "web_fetch_tool_result", tool_use_id: "history-2-6-0", kind: "read_link", content: doc("https://r.com", "R", null), signature: "sig" },
      { type: "server_tool_use", id: "history-2-6-2", name: "vantrel_read_url", input: { action: "read_link", url: "" }, kind: "read_link", caller },
      { type: "web_fetch_tool_result", tool_use_id: "history-2-6-2", kind: "read_link", content: doc("", null, null), signature: "s2" },
    ]);
    // Without an open or find step the kind is plain search.
    expect(blocksOf([{ type: "TOOL_SEARCH", queries: ["q"], results: [] }])[0]).toMatchObject({ kind: "search" });
  });

  it("keeps only tool blocks and template texts of a filtered reply", () => {
    const blocks = blocksOf(
      [
        { type: "THINK", content: "t", elapsed_secs: 1 },
        { type: "TOOL_SEARCH", queries: ["q"], results: [], status: "WIP" },
        { type: "RESPONSE", content: "half an answer" },
        { type: "TEMPLATE_RESPONSE", content: "Sorry." },
      ],
      { status: "CONTENT_FILTER" },
    );
    expect(blocks.map((b) => [b.type, b.text ?? null])).toEqual([
      ["server_tool_use", null],
      ["text", "Sorry."],
    ]);
  });
});

describe("image paths", () => {
  const withImage = (conv: string, fileId: string, path: string | null) =>
    conversation(conv, [ask(1, null, "q", [fileRecord(fileId, "a.png", path)])], 1);

  it("claims paths inside the conversation's folder, in NFC", () => {
    const claims = new Map<string, string>();
    convert(withImage("c", "f1", "chat_sessions/c_files/e\u0301.png"), claims);
    convert(withImage("d", "f2", null), claims);
    expect([...claims]).toEqual([["chat_sessions/c_files/\u00e9.png", "f1"]]);
  });

  it.each<[string, Obj, Map<string, string>]>([
    ["outside the folder", withImage("c", "f1", "chat_sessions/d_files/a.png"), new Map()],
    ["the folder itself", withImage("c", "f1", "chat_sessions/c_files/"), new Map()],
    ["a prefix of the id", withImage("c", "f1", "chat_sessions/cc_files/a.png"), new Map()],
    ["claimed by another file", withImage("c", "f1", "chat_sessions/c_files/a.png"), new Map([["chat_sessions/c_files/a.png", "f0"]])],
  ])("refuses an image path %s", (_name, doc, claims) => {
    expect(keyOf(() => convert(doc, claims))).toBe("backupInvalidFiles");
  });
});

describe("timestamps", () => {
  it.each<[string, number | null]>([
    ["2025-03-01T08:30:00Z", Date.UTC(2025, 2, 1, 8, 30)],
    ["2025-03-01T08:30:00.1Z", Date.UTC(2025, 2, 1, 8, 30, 0, 100)],
    ["2025-03-01T08:30:00.123999Z", Date.UTC(2025, 2, 1, 8, 30, 0, 123)],
    ["2024-02-29T23:59:59Z", Date.UTC(2024, 1, 29, 23, 59, 59)],
    ["2025-02-29T00:00:00Z", null],
    ["2025-03-01T24:00:00Z", null],
    ["2025-03-01T08:30:00", null],
    ["2025-03-01 08:30:00Z", null],
    ["2025-03-01T08:30:00.Z", null],
    ["2025-03-01T08:30:00+08:00", null],
  ])("%s", (text, want) => {
    expect(parseTimestamp(text)).toBe(want);
  });
});
