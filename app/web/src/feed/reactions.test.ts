import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionDetail, SessionView } from "../api/types";

vi.mock("../api/sessions", () => ({
  listSessions: vi.fn(),
  getSession: vi.fn(),
}));

import { getSession, listSessions } from "../api/sessions";
import { convertSession, type AnswerMessage } from "../session/convert";
import { useApp } from "../stores/app";
import { runningTurnId } from "../stores/app_actions";
import { resetSessionCache } from "../stores/session_cache";
import { getDraft, setDraftText } from "../stores/composer";
import { useSearch } from "../stores/search";
import { useToast } from "../stores/toast";
import { handleFeedEvent, resetFeedState } from "./reactions";

const list = vi.mocked(listSessions);
const get = vi.mocked(getSession);

function detail(id: string, status?: string): SessionDetail {
  return {
    session: { id, title: "", ownerDeviceId: "d", createdAt: 1, updatedAt: 1 },
    turns: [
      {
        id: "T",
        parentTurnId: "0",
        createdAt: 1,
        q: { text: "q", createdAt: 1 },
        answer: status ? { status, blocks: [{ type: "text", text: "a" }], createdAt: 2 } : undefined,
      },
    ],
    path: ["T"],
    readOnly: false,
    hasOpenTurn: !status,
  };
}

function view(id: string, updatedAt: number): SessionView {
  return {
    id,
    title: id,
    ownerDeviceId: "d",
    createdAt: 1,
    updatedAt,
    readOnly: false,
    hasOpenTurn: false,
    transferState: "local",
    hasFragment: false,
  };
}

// A load that answers when the test says so.
function deferred(): { promise: Promise<SessionDetail>; resolve: (d: SessionDetail) => void } {
  let resolve!: (d: SessionDetail) => void;
  const promise = new Promise<SessionDetail>((r) => (resolve = r));
  return { promise, resolve };
}

// Session "a" with its finished turn T and a second turn T2 whose answer is
// `answer` (none: not begun).
function withSecondTurn(answer?: { status: string; blocks: { type: string; text: string }[]; createdAt: number }): SessionDetail {
  const d = detail("a", "done");
  d.turns.push({ id: "T2", parentTurnId: "T", createdAt: 5, q: { text: "asked elsewhere", createdAt: 5 }, answer });
  d.path = ["T", "T2"];
  d.hasOpenTurn = true;
  return d;
}

function cachedAnswer(id: string): AnswerMessage | undefined {
  return useApp.getState().sessionCache.a?.messages.find((m) => m.id === id) as AnswerMessage | undefined;
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

beforeEach(() => {
  vi.useFakeTimers();
  resetFeedState();
  resetSessionCache();
  list.mockReset().mockResolvedValue([view("a", 1), view("b", 5)]);
  get.mockReset().mockImplementation(async (id) => detail(id, "done"));
  useApp.setState({ activeId: null, sessionCache: {}, streaming: {}, sessions: [], sessionLoadErrors: {} });
  useToast.setState({ current: null });
});

afterEach(() => {
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
});

describe("feed reactions", () => {
  it("reloads nothing on the first hello and list and open session at once on later ones", async () => {
    useApp.setState({ activeId: "a" });
    handleFeedEvent({ type: "hello" });
    await settle();
    expect(list).not.toHaveBeenCalled();
    expect(get).not.toHaveBeenCalled();
    handleFeedEvent({ type: "hello" });
    await settle();
    expect(list).toHaveBeenCalledTimes(1);
    expect(get).toHaveBeenCalledWith("a");
    expect(useApp.getState().sessions.map((s) => s.id)).toEqual(["b", "a"]);
  });

  it("coalesces reloads per target within 250 ms", async () => {
    useApp.setState({ activeId: "a" });
    handleFeedEvent({ type: "session_updated", sessionId: "a" });
    handleFeedEvent({ type: "remote_changed", sessionId: "b" });
    handleFeedEvent({ type: "sessions_changed" });
    vi.advanceTimersByTime(249);
    expect(list).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    await settle();
    expect(list).toHaveBeenCalledTimes(1);
    // "b" is not open: only the open session is reloaded, once.
    expect(get.mock.calls).toEqual([["a"]]);
  });

  it("marks streaming on turn_started unless already marked, and unmarks on turn_finished", async () => {
    handleFeedEvent({ type: "turn_started", sessionId: "a", turnId: "T1" });
    expect(useApp.getState().streaming.a).toBe(true);
    expect(runningTurnId("a")).toBe("T1");
    handleFeedEvent({ type: "turn_started", sessionId: "a", turnId: "T2" });
    expect(runningTurnId("a")).toBe("T1");
    useApp.setState({ activeId: "a" });
    handleFeedEvent({ type: "turn_finished", sessionId: "a", turnId: "T1" });
    expect(useApp.getState().streaming.a).toBeUndefined();
    vi.advanceTimersByTime(250);
    await settle();
    expect(get).toHaveBeenCalledWith("a");
    expect(list).toHaveBeenCalledTimes(1);
  });

  it("shows the answer that turn_finished carries before the reload", () => {
    useApp.setState({ activeId: "a", sessionCache: { a: convertSession(detail("a", "streaming")) }, streaming: { a: true } });
    handleFeedEvent({
      type: "turn_finished",
      sessionId: "a",
      turnId: "T",
      status: "done",
      answer: { status: "done", blocks: [{ type: "text", text: "final" }], createdAt: 3 },
    });
    const a = useApp.getState().sessionCache.a.messages.find((m) => m.id === "T") as AnswerMessage;
    expect(a).toMatchObject({ status: "done", blocks: [{ type: "text", text: "final" }] });
    expect(get).not.toHaveBeenCalled();
  });

  it("applies streaming events to the cached session only", () => {
    useApp.setState({ sessionCache: { a: convertSession(detail("a", "streaming")) } });
    handleFeedEvent({ type: "delta", sessionId: "a", turnId: "T", index: 3, kind: "text", text: "x" });
    handleFeedEvent({ type: "delta", sessionId: "zz", turnId: "T", index: 0, kind: "text", text: "x" });
    const a = useApp.getState().sessionCache.a.messages.find((m) => m.id === "T") as AnswerMessage;
    expect(a.blocks).toEqual([
      { type: "text", text: "a" },
      { type: "text", text: "" },
      { type: "text", text: "" },
      { type: "text", text: "x" },
    ]);
    expect(useApp.getState().sessionCache.zz).toBeUndefined();
  });

  it("goes to the new chat when the open session is deleted", async () => {
    useApp.setState({ activeId: "a", sessionCache: { a: convertSession(detail("a", "done")) }, sessions: [view("a", 1)] });
    handleFeedEvent({ type: "session_deleted", sessionId: "a" });
    expect(useApp.getState().activeId).toBeNull();
    expect(useApp.getState().sessionCache.a).toBeUndefined();
    handleFeedEvent({ type: "session_deleted", sessionId: "other" });
    vi.advanceTimersByTime(250);
    await settle();
    expect(list).toHaveBeenCalledTimes(1);
  });

  it("toasts errors and preemptions", () => {
    handleFeedEvent({ type: "error", sessionId: "a", message: "boom" });
    expect(useToast.getState().current).toMatchObject({ text: "boom", type: "error" });
    handleFeedEvent({ type: "error", sessionId: "a" });
    expect(useToast.getState().current?.text).toBe("生成失败");
    useApp.setState({ streaming: { a: true } });
    handleFeedEvent({ type: "turn_preempted", sessionId: "a", turnId: "T" });
    expect(useToast.getState().current?.text).toBe("已被其他设备接管，本轮输出已作废");
    expect(useApp.getState().streaming.a).toBeUndefined();
  });

  it("tells the search store whether older history is still being indexed", () => {
    for (const [done, total, indexing] of [
      [3, 10, true],
      [10, 10, false],
    ] as const) {
      handleFeedEvent({ type: "search_indexing", done, total });
      expect(useSearch.getState().indexing).toBe(indexing);
    }
  });

  it("ignores unknown types", () => {
    const before = useApp.getState();
    handleFeedEvent({ type: "no_such_event" } as never);
    expect(useApp.getState()).toBe(before);
  });

  it("marks a reloaded session streaming when its answer is still coming, and unmarks it otherwise", async () => {
    useApp.setState({ activeId: "a" });
    get.mockImplementation(async (id) => detail(id));
    handleFeedEvent({ type: "session_updated", sessionId: "a" });
    vi.advanceTimersByTime(250);
    await settle();
    expect(runningTurnId("a")).toBe("T");
    get.mockImplementation(async (id) => detail(id, "done"));
    handleFeedEvent({ type: "session_updated", sessionId: "a" });
    vi.advanceTimersByTime(250);
    await settle();
    expect(useApp.getState().streaming.a).toBeUndefined();
  });

  // Another tab, the API or another device started the turn: it shows as
  // soon as the session is read, with every piece the feed brought before.
  it("shows a turn started elsewhere at once and streams it", async () => {
    useApp.setState({ activeId: "a", sessionCache: { a: convertSession(detail("a", "done")) } });
    const load = deferred();
    get.mockImplementationOnce(() => load.promise);
    handleFeedEvent({ type: "turn_started", sessionId: "a", turnId: "T2" });
    expect(get).toHaveBeenCalledWith("a");
    expect(useApp.getState().streaming.a).toBe(true);
    handleFeedEvent({ type: "block_start", sessionId: "a", turnId: "T2", index: 0, block: { type: "text", text: "" } });
    handleFeedEvent({ type: "delta", sessionId: "a", turnId: "T2", index: 0, kind: "text", text: "Hel" });
    handleFeedEvent({ type: "delta", sessionId: "a", turnId: "T2", index: 0, kind: "text", text: "lo" });
    // The server's copy lags behind what the feed brought.
    load.resolve(withSecondTurn({ status: "streaming", blocks: [{ type: "text", text: "Hel" }], createdAt: 6 }));
    await settle();
    const q = useApp.getState().sessionCache.a.messages.find((m) => m.id === "q:T2");
    expect(q).toMatchObject({ content: "asked elsewhere" });
    expect(cachedAnswer("T2")).toMatchObject({ status: "streaming", blocks: [{ type: "text", text: "Hello" }] });
    handleFeedEvent({ type: "delta", sessionId: "a", turnId: "T2", index: 0, kind: "text", text: "!" });
    expect(cachedAnswer("T2")?.blocks).toEqual([{ type: "text", text: "Hello!" }]);
    expect(useApp.getState().streaming.a).toBe(true);
  });

  it("keeps a finished answer when a load that read the partial one lands after turn_finished", async () => {
    useApp.setState({ activeId: "a", sessionCache: { a: convertSession(detail("a", "streaming")) }, streaming: { a: true } });
    const late = deferred();
    get.mockImplementationOnce(() => late.promise);
    handleFeedEvent({ type: "session_updated", sessionId: "a" });
    vi.advanceTimersByTime(250);
    expect(get).toHaveBeenCalledTimes(1);
    handleFeedEvent({
      type: "turn_finished",
      sessionId: "a",
      turnId: "T",
      status: "done",
      answer: { status: "done", blocks: [{ type: "text", text: "final" }], createdAt: 3 },
    });
    const stored = detail("a", "done");
    stored.turns[0].answer = { status: "done", blocks: [{ type: "text", text: "final" }], createdAt: 3 };
    get.mockImplementation(async () => stored);
    late.resolve(detail("a", "streaming"));
    await settle();
    expect(cachedAnswer("T")).toMatchObject({ status: "done", blocks: [{ type: "text", text: "final" }] });
    expect(useApp.getState().streaming.a).toBeUndefined();
    vi.advanceTimersByTime(250);
    await settle();
    expect(cachedAnswer("T")).toMatchObject({ status: "done", blocks: [{ type: "text", text: "final" }] });
    expect(useApp.getState().streaming.a).toBeUndefined();
  });

  it("on a reconnection also reloads kept sessions that were streaming", async () => {
    useApp.setState({
      activeId: "a",
      sessionCache: { a: convertSession(detail("a", "done")), b: convertSession(detail("b", "streaming")) },
      streaming: { b: true },
    });
    handleFeedEvent({ type: "hello" });
    handleFeedEvent({ type: "hello" });
    await settle();
    expect(get.mock.calls.map((c) => c[0]).sort()).toEqual(["a", "b"]);
    expect(useApp.getState().streaming.b).toBeUndefined();
  });

  // A long-lived page must not keep what it held for sessions that are gone.
  it.each([
    ["a deletion event", () => handleFeedEvent({ type: "session_deleted", sessionId: "b" })],
    [
      "a list reload that no longer has it",
      async () => {
        list.mockResolvedValue([view("a", 1)]);
        handleFeedEvent({ type: "sessions_changed" });
        vi.advanceTimersByTime(250);
        await settle();
      },
    ],
  ])("releases the cached copy and the draft of a session deleted elsewhere, on %s", async (_name, act) => {
    useApp.setState({
      activeId: "a",
      sessions: [view("a", 1), view("b", 2)],
      sessionCache: { a: convertSession(detail("a", "done")), b: convertSession(detail("b", "done")) },
      sessionLoadErrors: { b: true },
    });
    setDraftText("b", "half-written");
    setDraftText("a", "kept");
    await act();
    const s = useApp.getState();
    expect(Object.keys(s.sessionCache)).toEqual(["a"]);
    expect(s.sessionLoadErrors).toEqual({});
    expect(getDraft("b").text).toBe("");
    expect(getDraft("a").text).toBe("kept");
    expect(s.activeId).toBe("a");
  });
});
