import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../api/sessions", () => ({
  postTurn: vi.fn(),
  selectVersion: vi.fn(),
  getSession: vi.fn(),
  listSessions: vi.fn(async () => []),
}));

import { postTurn } from "../api/sessions";
import { useDialogs } from "../stores/dialogs";
import { usePrefs } from "../stores/prefs";
import { editQuestion, regenerateAnswer } from "./chat_actions";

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
