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

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

beforeEach(() => {
  vi.useFakeTimers();
  resetFeedState();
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
});
