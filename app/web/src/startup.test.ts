// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Bootstrap } from "./api/types";

function snapshot(hasKey: boolean): Bootstrap {
  return {
    device: { id: "dev1", name: "box" },
    settings: {
      hasKey,
      baseUrl: "",
      model: "m",
      thinking: true,
      search: false,
      safetyCheck: false,
      autoStart: false,
      autoStartSupported: true,
      deviceName: "box",
    },
    server: { paired: false, url: "", deviceId: "", kind: "" },
    officialBaseUrl: "https://sync.example",
    sessions: [
      { id: "old", title: "", ownerDeviceId: "dev1", createdAt: 1, updatedAt: 1, readOnly: false, hasOpenTurn: false, transferState: "local", hasFragment: false },
      { id: "new", title: "", ownerDeviceId: "dev1", createdAt: 1, updatedAt: 9, readOnly: false, hasOpenTurn: false, transferState: "local", hasFragment: false },
    ],
  };
}

// Fresh modules per test: the start-up state is per page.
async function load(bootstrap: () => Promise<Bootstrap>) {
  vi.resetModules();
  const getBootstrap = vi.fn(bootstrap);
  const openEventFeed = vi.fn();
  vi.doMock("./api/settings", () => ({ getBootstrap }));
  vi.doMock("./api/events", () => ({ openEventFeed }));
  const startup = await import("./startup");
  const { useApp } = await import("./stores/app");
  const { useDialogs } = await import("./stores/dialogs");
  const { usePrefs } = await import("./stores/prefs");
  const { useToast } = await import("./stores/toast");
  return { startup, getBootstrap, openEventFeed, useApp, useDialogs, usePrefs, useToast };
}

beforeEach(() => {
  window.history.replaceState(null, "", "/");
});

describe("start-up", () => {
  it("shares one attempt, fills the stores and opens the feed once", async () => {
    const m = await load(async () => snapshot(true));
    const [a, b] = await Promise.all([m.startup.loadSnapshot(), m.startup.loadSnapshot()]);
    expect([a, b]).toEqual([true, true]);
    expect(m.getBootstrap).toHaveBeenCalledTimes(1);
    expect(m.openEventFeed).toHaveBeenCalledTimes(1);
    const app = m.useApp.getState();
    expect(app.ready).toBe(true);
    expect(app.sessions.map((s) => s.id)).toEqual(["new", "old"]);
    expect(app.officialBaseUrl).toBe("https://sync.example");
    expect(app.deviceId).toBe("dev1");
    expect(m.usePrefs.getState()).toMatchObject({
      apiKey: "managed-by-chatsvr",
      thinking: true,
      safetyCheck: false,
      autoStartSupported: true,
    });
    expect(m.useDialogs.getState().settingsOpen).toBe(false);
    await m.startup.loadSnapshot();
    expect(m.openEventFeed).toHaveBeenCalledTimes(1);
  });

  it("reports a failure and succeeds on retry", async () => {
    let fail = true;
    const m = await load(async () => {
      if (fail) throw new Error("connection refused");
      return snapshot(false);
    });
    expect(await m.startup.loadSnapshot()).toBe(false);
    expect(m.useApp.getState()).toMatchObject({ ready: false, initError: true });
    expect(m.useToast.getState().current?.text).toBe("connection refused");
    expect(m.openEventFeed).not.toHaveBeenCalled();
    fail = false;
    expect(await m.startup.loadSnapshot()).toBe(true);
    expect(m.useApp.getState()).toMatchObject({ ready: true, initError: false });
    // No key stored: the settings open on the key tab.
    expect(m.useDialogs.getState()).toMatchObject({ settingsOpen: true, settingsSection: "account" });
  });

  it("says the token link is needed when the snapshot is refused, with no toast", async () => {
    const m = await load(async () => {
      const { ApiError } = await import("./api/request");
      throw new ApiError("UNAUTHORIZED", "missing or invalid token", 401);
    });
    expect(await m.startup.loadSnapshot()).toBe(false);
    expect(m.useApp.getState()).toMatchObject({ ready: false, initError: true, initDenied: true });
    expect(m.useToast.getState().current).toBeNull();
  });

  it("takes settings=1 from the address and opens the general tab", async () => {
    window.history.replaceState(null, "", "/?settings=1&x=2#h");
    const m = await load(async () => snapshot(false));
    m.startup.prepareDocument();
    expect(window.location.search).toBe("?x=2");
    expect(window.location.hash).toBe("#h");
    expect(m.useDialogs.getState().settingsOpen).toBe(false);
    await m.startup.loadSnapshot();
    expect(m.useDialogs.getState()).toMatchObject({ settingsOpen: true, settingsSection: "general" });
    expect(document.documentElement.lang).toBe(m.usePrefs.getState().locale);
  });

  it("loads the session in the address while the snapshot loads, once", async () => {
    const detail = (text: string) => ({
      session: { id: "s1", title: text, ownerDeviceId: "dev1", createdAt: 1, updatedAt: 1 },
      turns: [],
      path: [],
      readOnly: false,
      hasOpenTurn: false,
    });
    for (const [what, startTurnFirst, want] of [
      ["the early load is taken", false, ["early"]],
      ["a turn started meanwhile: loaded again", true, ["early", "again"]],
    ] as const) {
      window.history.replaceState(null, "", "/chat/s1");
      const titles = ["early", "again"];
      const getSession = vi.fn(async () => detail(titles.shift() ?? "more"));
      vi.doMock("./api/sessions", () => ({ getSession }));
      let answerSnapshot = () => {};
      const m = await load(() => new Promise<Bootstrap>((r) => (answerSnapshot = () => r(snapshot(true)))));
      const cache = await import("./stores/session_cache");
      const done = m.startup.loadSnapshot();
      expect(getSession, what).toHaveBeenCalledTimes(1); // before the snapshot answered
      if (startTurnFirst) cache.turnStarted("s1", "t9");
      answerSnapshot();
      expect(await done).toBe(true);
      await vi.waitFor(() => expect(m.useApp.getState().sessionCache.s1?.session.title).toBe(want[want.length - 1]));
      expect(getSession, what).toHaveBeenCalledTimes(want.length);
      vi.doUnmock("./api/sessions");
    }
  });

  it("hands a shared text from the mobile host to the take-over dialog", async () => {
    const m = await load(async () => snapshot(true));
    const texts = ["  ", "see https://chat.example/share/abc"];
    (window as unknown as { TessivAndroid: unknown }).TessivAndroid = { takePendingShare: () => texts.shift() ?? null };
    m.startup.watchMobileShare();
    expect(m.useDialogs.getState().takeoverOpen).toBe(false);
    window.dispatchEvent(new Event("tessiv:share"));
    expect(m.useDialogs.getState()).toMatchObject({ takeoverOpen: true, takeoverInitialUrl: "see https://chat.example/share/abc" });
    delete (window as unknown as { TessivAndroid?: unknown }).TessivAndroid;
  });
});
