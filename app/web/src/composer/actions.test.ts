import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { convertSession, visibleMessages } from "../session/convert";
import { useApp } from "../stores/app";
import { markStreaming, unmarkStreaming } from "../stores/app_actions";
import { resetSessionCache } from "../stores/session_cache";
import { NEW_CHAT_DRAFT, attachFiles, clearDraft, getDraft, setDraftText, useComposer } from "../stores/composer";
import { usePrefs } from "../stores/prefs";
import { useToast } from "../stores/toast";
import { currentLatestReminder as currentReminder } from "../location/latest_reminder";
import { sendDraft, setSwitch, stopTurn, takeOver } from "./actions";
import { useFakeServer, gate, json, until } from "./testing/fake_server";

const server = useFakeServer();

function serveSessionReads() {
  // The reloads that follow a send or a take-over.
  server.on("GET", "/api/sessions", (_r, res) => json(res, 200, { sessions: [] }));
  server.on("GET", /^\/api\/sessions\/[^/]+$/, (r, res) =>
    json(res, 200, {
      session: { id: r.path.split("/").pop(), title: "", ownerDeviceId: "D", createdAt: 1, updatedAt: 1 },
      turns: [],
      path: [],
      readOnly: false,
      hasOpenTurn: false,
    }),
  );
}

beforeEach(() => {
  resetSessionCache();
  useApp.setState({ ready: true, importingHistory: false, streaming: {}, activeId: null });
  usePrefs.setState({ apiKey: "managed-by-chatsvr", locale: "en-US", location: { region: "US" } });
  useToast.setState({ current: null });
  serveSessionReads();
});
afterEach(() => {
  for (const k of Object.keys(useComposer.getState().drafts)) clearDraft(k);
  useComposer.setState({ voice: { phase: "idle", level: 0, samples: 0 } });
});

const sends = () => server.requests.filter((r) => r.method === "POST");

describe("sendDraft", () => {
  it("without a stored API key opens the key settings and sends nothing", async () => {
    usePrefs.setState({ apiKey: null });
    setDraftText(NEW_CHAT_DRAFT, "hello");
    let opened = 0;
    expect(await sendDraft(null, { onNeedApiKey: () => opened++ })).toBeNull();
    expect(opened).toBe(1);
    expect(sends()).toEqual([]);
    expect(getDraft(NEW_CHAT_DRAFT).text).toBe("hello");
  });

  it("for the new chat creates the session, opens it, sends and clears the draft", async () => {
    server.on("POST", "/api/sessions", (_r, res) => json(res, 200, { id: "S-new" }));
    server.on("POST", "/api/sessions/S-new/turns", (_r, res) => json(res, 200, { id: "T1", parentTurnId: "0" }));
    setDraftText(NEW_CHAT_DRAFT, "  what time is it?  \n");
    const now = new Date(2025, 2, 3, 10);
    expect(await sendDraft(null, { now })).toBe("S-new");
    const [create, turn] = sends();
    expect(create.path).toBe("/api/sessions");
    expect(JSON.parse(create.body.toString())).toEqual({});
    expect(turn.path).toBe("/api/sessions/S-new/turns");
    expect(JSON.parse(turn.body.toString())).toEqual({
      text: "what time is it?",
      attachmentIds: [],
      latestReminder: "2025-03-03,Monday,United States,Web,English",
    });
    expect(currentReminder(now)).toBe("2025-03-03,Monday,United States,Web,English");
    expect(useApp.getState().activeId).toBe("S-new");
    expect(useApp.getState().streaming["S-new"]).toBe(true);
    expect(useComposer.getState().drafts).toEqual({});
  });

  it("sends the ids of the uploaded files in order, with or without text", async () => {
    let n = 0;
    server.on("POST", "/api/attachments", (_r, res) => json(res, 200, { id: `A${++n}`, name: "f", mime: "text/plain", size: 1 }));
    server.on("POST", "/api/sessions/S1/turns", (_r, res) => json(res, 200, { id: "T2" }));
    attachFiles("S1", [new File(["1"], "one.txt"), new File(["2"], "two.md")]);
    await until(() => getDraft("S1").files.every((f) => f.status === "done"));
    const ids = getDraft("S1").files.map((f) => f.attachmentId);
    expect(new Set(ids).size).toBe(2);
    expect(await sendDraft("S1")).toBe("S1");
    const turn = server.find("POST", "/api/sessions/S1/turns")[0];
    const body = JSON.parse(turn.body.toString());
    expect(body.text).toBe("");
    expect(body.attachmentIds).toEqual(ids);
    expect(useApp.getState().streaming.S1).toBe(true);
  });

  it("shows the new turn in the cached session at once, before the reload", async () => {
    const detail = {
      session: { id: "S9", title: "", ownerDeviceId: "D", createdAt: 1, updatedAt: 1 },
      turns: [{ id: "T1", parentTurnId: "0", createdAt: 1, q: { text: "q1", createdAt: 1 }, answer: { status: "done", blocks: [], createdAt: 2 } }],
      path: ["T1"],
      readOnly: false,
      hasOpenTurn: false,
    };
    useApp.setState({ sessionCache: { S9: convertSession(detail) } });
    server.on("POST", "/api/sessions/S9/turns", (_r, res) =>
      json(res, 200, { id: "T2", parentTurnId: "T1", createdAt: 3, q: { text: "q2", createdAt: 3 } }),
    );
    setDraftText("S9", "q2");
    usePrefs.setState({ thinking: true, search: false });
    // (A session of its own: no reload of an earlier test lands in it.)
    expect(await sendDraft("S9")).toBe("S9");
    const cached = useApp.getState().sessionCache.S9;
    expect(visibleMessages(cached).map((m) => m.id)).toEqual(["q:T1", "T1", "q:T2", "T2"]);
    // The switches of the send stand for the answer until the server's copy.
    expect(cached.messages[3]).toMatchObject({ role: "assistant", status: "pending", blocks: [], thinking: true, search: false });
    expect(useApp.getState().streaming.S9).toBe(true);
    useApp.setState({ sessionCache: {} });
  });

  it.each([
    ["blank text and no files", () => setDraftText("S1", "  \n "), {}],
    ["the application is not ready", () => setDraftText("S1", "q"), { ready: false }],
    ["an archive import runs", () => setDraftText("S1", "q"), { importingHistory: true }],
    ["the session streams", () => setDraftText("S1", "q"), { streaming: { S1: true as const } }],
  ])("sends nothing when %s", async (_n, prepare, app) => {
    prepare();
    useApp.setState(app);
    expect(await sendDraft("S1")).toBeNull();
    expect(sends()).toEqual([]);
  });

  it("sends nothing while a recording is active or a file is still uploading", async () => {
    setDraftText("S1", "q");
    useComposer.setState({ voice: { phase: "recording", level: 0, samples: 0 } });
    expect(await sendDraft("S1")).toBeNull();
    useComposer.setState({ voice: { phase: "idle", level: 0, samples: 0 } });
    server.on("POST", "/api/attachments", () => new Promise(() => undefined)); // never answers
    attachFiles("S1", [new File(["1"], "one.txt")]);
    expect(await sendDraft("S1")).toBeNull();
    expect(server.find("POST", "/api/sessions/S1/turns")).toEqual([]);
  });

  it("keeps the draft and shows the error when sending fails", async () => {
    server.on("POST", "/api/sessions/S1/turns", (_r, res) => json(res, 409, { error: { code: "TURN_IN_PROGRESS", message: "a turn is running" } }));
    setDraftText("S1", "q");
    expect(await sendDraft("S1")).toBeNull();
    expect(getDraft("S1").text).toBe("q");
    expect(useToast.getState().current).toMatchObject({ text: "a turn is running", type: "error" });
    expect(useApp.getState().streaming.S1).toBeUndefined();
  });

  it("keeps the new chat's draft with the session created for it when the send fails", async () => {
    server.on("POST", "/api/sessions", (_r, res) => json(res, 200, { id: "S-made" }));
    server.on("POST", "/api/sessions/S-made/turns", (_r, res) => json(res, 500, { error: { code: "INTERNAL", message: "db locked" } }));
    setDraftText(NEW_CHAT_DRAFT, "q");
    expect(await sendDraft(null)).toBeNull();
    expect(useApp.getState().activeId).toBe("S-made");
    expect(getDraft("S-made").text).toBe("q");
    expect(useToast.getState().current?.text).toBe("db locked");
  });
});

describe("sendDraft while a send is under way", () => {
  it("clears only what was sent: text typed on and files added meanwhile stay, their uploads go on", async () => {
    let n = 0;
    server.on("POST", "/api/attachments", (_r, res) => json(res, 200, { id: `A${++n}`, name: "f", mime: "text/plain", size: 1 }));
    const held = gate();
    server.on("POST", "/api/sessions/S5/turns", async (_r, res) => {
      await held.promise;
      json(res, 200, { id: "T1" });
    });
    attachFiles("S5", [new File(["1"], "sent.txt")]);
    await until(() => getDraft("S5").files.every((f) => f.status === "done"));
    setDraftText("S5", "first line");
    const sending = sendDraft("S5");
    await until(() => server.find("POST", "/api/sessions/S5/turns").length === 1);
    setDraftText("S5", "first line\nsecond thought");
    attachFiles("S5", [new File(["2"], "later.txt")]);
    held.open();
    expect(await sending).toBe("S5");
    const d = getDraft("S5");
    expect(d.text).toBe("second thought");
    expect(d.files.map((f) => f.name)).toEqual(["later.txt"]);
    await until(() => getDraft("S5").files[0]?.status === "done");
  });

  it("sends once per press, also after the new chat switched to its session", async () => {
    const created = gate();
    const answered = gate();
    server.on("POST", "/api/sessions", async (_r, res) => {
      await created.promise;
      json(res, 200, { id: "S-once" });
    });
    server.on("POST", "/api/sessions/S-once/turns", async (_r, res) => {
      await answered.promise;
      json(res, 200, { id: "T1" });
    });
    setDraftText(NEW_CHAT_DRAFT, "hello");
    const first = sendDraft(null);
    expect(await sendDraft(null)).toBeNull();
    created.open();
    await until(() => server.find("POST", "/api/sessions/S-once/turns").length === 1);
    // The view now shows the new session, whose composer sees the draft.
    expect(useApp.getState().activeId).toBe("S-once");
    expect(useComposer.getState().sending["S-once"]).toBe(true);
    expect(await sendDraft("S-once")).toBeNull();
    answered.open();
    expect(await first).toBe("S-once");
    expect(server.find("POST", "/api/sessions")).toHaveLength(1);
    expect(server.find("POST", "/api/sessions/S-once/turns")).toHaveLength(1);
    expect(useComposer.getState().sending).toEqual({});
  });
});

describe("stopTurn", () => {
  // The reload after the send finds the new turn still open.
  const openTurn = (sid: string, tid: string) =>
    server.on("GET", `/api/sessions/${sid}`, (_r, res) =>
      json(res, 200, {
        session: { id: sid, title: "", ownerDeviceId: "D", createdAt: 1, updatedAt: 1 },
        turns: [{ id: tid, parentTurnId: "0", q: { text: "q", createdAt: 1 }, createdAt: 1 }],
        path: [tid],
        readOnly: false,
        hasOpenTurn: true,
      }),
    );

  it("stops the turn remembered from the send", async () => {
    openTurn("S1", "T7");
    server.on("POST", "/api/sessions/S1/turns", (_r, res) => json(res, 200, { id: "T7" }));
    server.on("POST", "/api/sessions/S1/turns/T7/stop", (_r, res) => json(res, 200, { ok: true }));
    setDraftText("S1", "q");
    await sendDraft("S1");
    await stopTurn("S1");
    expect(server.find("POST", /\/stop$/).map((r) => r.path)).toEqual(["/api/sessions/S1/turns/T7/stop"]);
  });

  it("asks the server for the open turn when this page did not start it", async () => {
    server.on("GET", "/api/sessions/S2", (_r, res) =>
      json(res, 200, {
        session: { id: "S2" },
        turns: [
          { id: "T1", parentTurnId: "0", answer: { status: "done" } },
          { id: "T2", parentTurnId: "T1", answer: { status: "streaming" } },
        ],
        path: ["T1", "T2"],
      }),
    );
    server.on("POST", "/api/sessions/S2/turns/T2/stop", (_r, res) => json(res, 200, { ok: true }));
    useApp.setState({ streaming: { S2: true } });
    await stopTurn("S2");
    expect(server.find("POST", "/api/sessions/S2/turns/T2/stop")).toHaveLength(1);
  });

  it("stops the turn that another screen marked as running", async () => {
    markStreaming("S4", "T-regen"); // e.g. a regenerate from the chat view
    server.on("POST", "/api/sessions/S4/turns/T-regen/stop", (_r, res) => json(res, 200, { ok: true }));
    await stopTurn("S4");
    expect(server.find("POST", /\/stop$/).map((r) => r.path)).toEqual(["/api/sessions/S4/turns/T-regen/stop"]);
    expect(server.find("GET", "/api/sessions/S4")).toEqual([]);
    unmarkStreaming("S4");
  });

  it("shows the error and unmarks the session when stopping fails", async () => {
    openTurn("S1", "T9");
    server.on("POST", "/api/sessions/S1/turns", (_r, res) => json(res, 200, { id: "T9" }));
    server.on("POST", "/api/sessions/S1/turns/T9/stop", (_r, res) => json(res, 404, { error: { code: "TURN_NOT_FOUND", message: "turn not running" } }));
    setDraftText("S1", "q");
    await sendDraft("S1");
    expect(useApp.getState().streaming.S1).toBe(true);
    await stopTurn("S1");
    expect(useToast.getState().current).toMatchObject({ text: "turn not running", type: "error" });
    expect(useApp.getState().streaming.S1).toBeUndefined();
  });
});

describe("takeOver", () => {
  it("claims with force and confirms", async () => {
    server.on("POST", "/api/sessions/S3/claim", (_r, res) => json(res, 200, { ok: true }));
    expect(await takeOver("S3")).toBe(true);
    const [claim] = server.find("POST", "/api/sessions/S3/claim");
    expect(JSON.parse(claim.body.toString())).toEqual({ force: true });
    expect(useToast.getState().current).toMatchObject({ key: "sessionTakeOverSuccess" });
  });

  it("shows the server's refusal", async () => {
    server.on("POST", "/api/sessions/S3/claim", (_r, res) => json(res, 409, { error: { code: "OPEN_TURN", message: "会话仍有未完成的回合" } }));
    expect(await takeOver("S3")).toBe(false);
    expect(useToast.getState().current).toMatchObject({ text: "会话仍有未完成的回合", type: "error" });
  });
});

describe("setSwitch", () => {
  it.each([
    ["thinking", true],
    ["search", false],
  ] as const)("changes %s at once and saves only that member", async (name, value) => {
    usePrefs.setState({ [name]: !value });
    server.on("PUT", "/api/settings", (_r, res) => json(res, 200, {}));
    setSwitch(name, value);
    expect(usePrefs.getState()[name]).toBe(value);
    await until(() => server.requests.length === 1);
    expect(JSON.parse(server.requests[0].body.toString())).toEqual({ [name]: value });
  });

  it("ignores a failed save", async () => {
    usePrefs.setState({ search: false });
    server.on("PUT", "/api/settings", (_r, res) => json(res, 500, { error: { code: "INTERNAL", message: "x" } }));
    setSwitch("search", true);
    await until(() => server.requests.length === 1);
    await new Promise((r) => setTimeout(r, 20));
    expect(usePrefs.getState().search).toBe(true);
    expect(useToast.getState().current).toBeNull();
  });
});
