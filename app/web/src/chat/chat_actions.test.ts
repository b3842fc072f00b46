import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../api/sessions", () => ({
  postTurn: vi.fn(),
  selectVersion: vi.fn(),
  getSession: vi.fn(),
  listSessions: vi.fn(async () => []),
}));

import { getSession, postTurn, selectVersion } from "../api/sessions";
import type { SessionDetail, Turn } from "../api/types";
import { convertSession, visibleMessages } from "../session/convert";
import { useApp } from "../stores/app";
import { useDialogs } from "../stores/dialogs";
import { usePrefs } from "../stores/prefs";
import { editQuestion, regenerateAnswer, showTurn } from "./chat_actions";

beforeEach(() => {
  vi.mocked(postTurn).mockReset();
  useDialogs.setState({ settingsOpen: false, settingsSection: "general" });
  usePrefs.setState({ apiKey: null });
});

describe("edit and regenerate without an API key", () => {
  it.each([
    ["edit", () => editQuestion("S", "T", "changed")],
    ["regenerate", () => regenerateAnswer("S", "T")],
  ])("%s opens the API key tab and sends nothing", async (_name, act) => {
    await act();
    expect(postTurn).not.toHaveBeenCalled();
    expect(useDialogs.getState()).toMatchObject({ settingsOpen: true, settingsSection: "account" });
  });
});

describe("showing a turn of a branch that is not shown", () => {
  const turn = (id: string, parent: string, at: number): Turn => ({
    id,
    parentTurnId: parent,
    createdAt: at,
    q: { text: id, createdAt: at },
    answer: { status: "done", blocks: [{ type: "text", text: id }], createdAt: at + 1 },
  });
  // R at the root; its versions A (shown) and B; B's versions C and D.
  const detail = (path: string[]): SessionDetail => ({
    session: { id: "S", title: "t", ownerDeviceId: "me", createdAt: 1, updatedAt: 1 },
    turns: [turn("R", "0", 1), turn("A", "R", 2), turn("B", "R", 3), turn("C", "B", 4), turn("D", "B", 5)],
    path,
    readOnly: false,
    hasOpenTurn: false,
  });

  it("chooses each version on the way from the root, shows it at once and tells the server in that order", async () => {
    useApp.setState({ sessionCache: { S: convertSession(detail(["R", "A"])) }, activeId: "S" });
    const calls: string[] = [];
    vi.mocked(selectVersion).mockImplementation(async (_s, turnId) => {
      calls.push(turnId);
      // Shown in the page before the server has heard of it.
      if (calls.length === 1) expect(visibleMessages(useApp.getState().sessionCache.S).map((m) => m.id)).toContain("q:D");
    });
    vi.mocked(getSession).mockResolvedValue(detail(["R", "B", "D"]));
    await showTurn("S", "D");
    expect(calls).toEqual(["B", "D"]);
    await vi.waitFor(() => expect(getSession).toHaveBeenCalled());

    calls.length = 0;
    await showTurn("S", "R");
    expect(calls).toEqual([]);
  });
});
