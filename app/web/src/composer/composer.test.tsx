// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { File as NodeFile } from "node:buffer";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setCatalogLocale, t } from "../i18n";
import { convertSession } from "../session/convert";
import { useApp } from "../stores/app";
import { clearDraft, getDraft, setDraftText, useComposer } from "../stores/composer";
import { useDialogs } from "../stores/dialogs";
import { usePrefs } from "../stores/prefs";
import { useToast } from "../stores/toast";
import { Composer } from "./composer";
import { useFakeServer, json, until } from "./testing/fake_server";

const server = useFakeServer();

function setScreen(wide: boolean) {
  vi.stubGlobal("matchMedia", (q: string) => ({
    matches: wide,
    media: q,
    addEventListener() {},
    removeEventListener() {},
  }));
}

beforeEach(() => {
  setCatalogLocale("en-US");
  setScreen(true);
  useApp.setState({ ready: true, importingHistory: false, streaming: {}, activeId: "S1", sessions: [] });
  usePrefs.setState({ apiKey: "managed-by-chatsvr", locale: "en-US", location: null, thinking: false, search: false });
  useDialogs.setState({ settingsOpen: false, settingsSection: "general" });
  useToast.setState({ current: null });
  server.on("GET", "/api/sessions", (_r, res) => json(res, 200, { sessions: [] }));
  server.on("GET", /^\/api\/sessions\/[^/]+$/, (r, res) =>
    json(res, 200, { session: { id: r.path.split("/").pop() }, turns: [], path: [], readOnly: false, hasOpenTurn: false }),
  );
});
afterEach(() => {
  cleanup();
  for (const k of Object.keys(useComposer.getState().drafts)) clearDraft(k);
  vi.unstubAllGlobals();
});

const textarea = (c: HTMLElement) => c.querySelector("textarea")!;
const button = (c: HTMLElement, label: string) => c.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
const turnPosts = () => server.requests.filter((r) => r.method === "POST" && r.path.endsWith("/turns"));

describe("Composer", () => {
  it("takes the focus when it appears or its session changes, unless another field holds it", () => {
    const { container, rerender } = render(<Composer sessionId={null} readOnly={false} />);
    expect(document.activeElement).toBe(textarea(container));
    // The new chat's composer goes (its first question sent): the session's takes over.
    rerender(<></>);
    rerender(<Composer sessionId="S1" readOnly={false} />);
    expect(document.activeElement).toBe(textarea(container));
    // A click in the session list moves the focus to a button: a switch brings it back.
    const other = document.createElement("button");
    document.body.appendChild(other);
    other.focus();
    rerender(<Composer sessionId="S2" readOnly={false} />);
    expect(document.activeElement).toBe(textarea(container));
    // Typing elsewhere (the search box) keeps its field.
    const field = document.createElement("input");
    document.body.appendChild(field);
    field.focus();
    rerender(<Composer sessionId="S1" readOnly={false} />);
    expect(document.activeElement).toBe(field);
    other.remove();
    field.remove();
  });

  it("keeps the typed text in the session's draft and sends it with Enter on a wide screen", async () => {
    server.on("POST", "/api/sessions/S1/turns", (_r, res) => json(res, 200, { id: "T1" }));
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    expect(textarea(container).placeholder).toBe("Message Vantrel");
    expect(button(container, "Send")!.disabled).toBe(true);
    fireEvent.change(textarea(container), { target: { value: "hello" } });
    expect(getDraft("S1").text).toBe("hello");
    expect(button(container, "Send")!.disabled).toBe(false);
    fireEvent.keyDown(textarea(container), { key: "Enter" });
    await until(() => turnPosts().length === 1);
    expect(JSON.parse(turnPosts()[0].body.toString()).text).toBe("hello");
    await until(() => getDraft("S1").text === "");
    expect(useApp.getState().streaming.S1).toBe(true);
  });

  it.each([
    ["Shift+Enter", { key: "Enter", shiftKey: true }, true],
    ["Enter while an input method composes", { key: "Enter", isComposing: true }, true],
    ["Enter while an input method composes (key code 229)", { key: "Enter", keyCode: 229 }, true],
    ["Enter on a narrow screen", { key: "Enter" }, false],
  ])("%s does not send", async (_n, ev, wide) => {
    setScreen(wide);
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    fireEvent.change(textarea(container), { target: { value: "hello" } });
    fireEvent.keyDown(textarea(container), ev);
    await new Promise((r) => setTimeout(r, 30));
    expect(turnPosts()).toEqual([]);
    expect(getDraft("S1").text).toBe("hello");
  });

  it("without an API key opens the settings on the API key tab and sends nothing", async () => {
    usePrefs.setState({ apiKey: null });
    const { container } = render(<Composer sessionId={null} readOnly={false} />);
    fireEvent.change(textarea(container), { target: { value: "hi" } });
    fireEvent.click(button(container, "Send")!);
    await until(() => useDialogs.getState().settingsOpen);
    expect(useDialogs.getState().settingsSection).toBe("account");
    expect(server.requests.filter((r) => r.method === "POST")).toEqual([]);
  });

  it("keeps separate drafts when switching sessions", () => {
    const { container, rerender } = render(<Composer sessionId="S1" readOnly={false} />);
    fireEvent.change(textarea(container), { target: { value: "for one" } });
    rerender(<Composer sessionId="S2" readOnly={false} />);
    expect(textarea(container).value).toBe("");
    fireEvent.change(textarea(container), { target: { value: "for two" } });
    rerender(<Composer sessionId="S1" readOnly={false} />);
    expect(textarea(container).value).toBe("for one");
  });

  it("shows stop while the session streams and stops the running turn", async () => {
    server.on("POST", "/api/sessions/S1/turns/T5/stop", (_r, res) => json(res, 200, { ok: true }));
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    expect(button(container, "Stop generating")).toBeNull();
    act(() => {
      useApp.setState({ streaming: { S1: true } });
    });
    // the turn was marked running by whoever started it
    const { markStreaming } = await import("../stores/app_actions");
    markStreaming("S1", "T5");
    fireEvent.click(button(container, "Stop generating")!);
    await until(() => server.find("POST", "/api/sessions/S1/turns/T5/stop").length === 1);
  });

  it("for a read-only session: placeholder, hint, take-over, no attaching, no stop", async () => {
    server.on("POST", "/api/sessions/S1/claim", (_r, res) => json(res, 200, { ok: true }));
    useApp.setState({ streaming: { S1: true } });
    const { container, getByText } = render(<Composer sessionId="S1" readOnly={true} />);
    expect(textarea(container).placeholder).toBe("This chat belongs to another device; sending a message takes it over");
    getByText("This chat is in use on another device and is read-only here.");
    expect(button(container, "Attach files")!.disabled).toBe(true);
    expect(button(container, "Stop generating")).toBeNull();
    fireEvent.click(getByText("Take over"));
    await until(() => server.find("POST", "/api/sessions/S1/claim").length === 1);
    expect(JSON.parse(server.find("POST", "/api/sessions/S1/claim")[0].body.toString())).toEqual({ force: true });
    await until(() => useToast.getState().current?.key === "sessionTakeOverSuccess");
  });

  it("shows the blocked banner with its title and detail", () => {
    const { getByText } = render(
      <Composer sessionId="S1" readOnly={false} blocked={{ title: "Sync is blocked", detail: "Weird: 42" }} />,
    );
    getByText("Sync is blocked");
    getByText("Weird: 42");
  });

  it("takes the banner from a blocked list entry when no text is given", () => {
    const view = (over: object) => ({
      id: "S1",
      title: "",
      ownerDeviceId: "D",
      createdAt: 1,
      updatedAt: 1,
      readOnly: false,
      hasOpenTurn: false,
      transferState: "blocked" as const,
      hasFragment: false,
      ...over,
    });
    useApp.setState({ sessions: [view({ blockedReason: "limit", blockedDetail: "StorageLimit: 5 GB used" })] });
    const { container, rerender } = render(<Composer sessionId="S1" readOnly={false} />);
    expect(container.querySelector(".cmp-banner-title")!.textContent).toBe(t("sessionCloudBlockedStorage"));
    expect(container.querySelector(".cmp-banner-detail")).toBeNull();
    act(() => useApp.setState({ sessions: [view({ blockedReason: "network", blockedDetail: "dial tcp: refused" })] }));
    rerender(<Composer sessionId="S1" readOnly={false} />);
    expect(container.querySelector(".cmp-banner-title")!.textContent).toBe(t("sessionCloudBlockedNetwork"));
    expect(container.querySelector(".cmp-banner-detail")!.textContent).toBe("dial tcp: refused");
    act(() => useApp.setState({ sessions: [view({ transferState: "synced" })] }));
    expect(container.querySelector(".cmp-banner")).toBeNull();
  });

  it("takes the figures from the visible path of the cached session", () => {
    const turn = (id: string, parent: string, output: number, durationMs: number) => ({
      id,
      parentTurnId: parent,
      createdAt: Number(id.slice(1)),
      q: { text: id, createdAt: 1 },
      answer: { status: "done", blocks: [], createdAt: 1, durationMs, usage: { input_tokens: 1000, output_tokens: output } },
    });
    // T2 and T3 are versions under T1; the path shows T3.
    const detail = {
      session: { id: "S1", title: "", ownerDeviceId: "D", createdAt: 1, updatedAt: 1 },
      turns: [turn("T1", "0", 10, 1000), turn("T2", "T1", 400, 2000), turn("T3", "T1", 900, 3000)],
      path: ["T1", "T3"],
      readOnly: false,
      hasOpenTurn: false,
    };
    useApp.setState({ sessionCache: { S1: convertSession(detail) } });
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    expect(container.querySelector(".cmp-figures")!.textContent).toContain("300 tokens/s");
    useApp.setState({ sessionCache: {} });
  });

  it("shows the figures of the last answer with usage", () => {
    const { container } = render(
      <Composer
        sessionId="S1"
        readOnly={false}
        answers={[
          { usage: { input_tokens: 100, cache_read_input_tokens: 300, output_tokens: 600 }, durationMs: 3000 },
          { durationMs: 10 },
        ]}
      />,
    );
    expect(container.querySelector(".cmp-figures")!.textContent).toBe("200 tokens/s·Cache hits 75%·Context 0.1%");
  });

  it("saves a switch when it is flipped", async () => {
    server.on("PUT", "/api/settings", (_r, res) => json(res, 200, {}));
    const { getByText } = render(<Composer sessionId="S1" readOnly={false} />);
    fireEvent.click(getByText("Web search"));
    expect(usePrefs.getState().search).toBe(true);
    await until(() => server.find("PUT", "/api/settings").length === 1);
    expect(JSON.parse(server.find("PUT", "/api/settings")[0].body.toString())).toEqual({ search: true });
    expect(getByText("Web search").closest("button")!.getAttribute("aria-pressed")).toBe("true");
  });

  it("attaches pasted files and refuses unsupported ones with a toast", async () => {
    server.on("POST", "/api/attachments", (_r, res) => json(res, 200, { id: "A1", name: "a.txt", mime: "text/plain", size: 1 }));
    // The page's FormData here is the DOM emulation's, which the platform's
    // fetch cannot send; use the platform's own for this upload.
    const form = await new Response("a=1", { headers: { "Content-Type": "application/x-www-form-urlencoded" } }).formData();
    vi.stubGlobal("FormData", form.constructor);
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    fireEvent.paste(textarea(container), { clipboardData: { files: [new File(["x"], "bad.exe")] } });
    expect(useToast.getState().current?.key).toBe("uploadUnsupportedFormat");
    // Node's own File: the platform's fetch sends it as a real multipart part.
    const good = new NodeFile(["x"], "a.txt", { type: "text/plain" }) as unknown as File;
    fireEvent.paste(textarea(container), { clipboardData: { files: [good] } });
    expect(container.querySelectorAll(".cmp-file")).toHaveLength(1);
    await until(() => getDraft("S1").files[0]?.status === "done");
    expect(container.querySelector(".cmp-file")!.getAttribute("data-status")).toBe("done");
  });

  // The page's own XMLHttpRequest reports upload progress only at the end
  // here; this one reports it as a browser does, piece by piece.
  it("shows how much of a long upload is sent", async () => {
    const uploads: SlowUpload[] = [];
    class SlowUpload {
      upload: { onprogress: ((e: { loaded: number; total: number; lengthComputable: boolean }) => void) | null } = { onprogress: null };
      status = 0;
      responseText = "";
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      onabort: (() => void) | null = null;
      url = "";
      open(_m: string, url: string) {
        this.url = url;
      }
      setRequestHeader() {}
      abort() {}
      send() {
        uploads.push(this);
      }
    }
    vi.stubGlobal("XMLHttpRequest", SlowUpload);
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    const size = 40 * 1024 * 1024;
    fireEvent.paste(textarea(container), { clipboardData: { files: [new File([new Uint8Array(size)], "big.pdf", { type: "application/pdf" })] } });
    await until(() => uploads.length === 1);
    expect(uploads[0].url).toBe("/api/attachments");
    const status = () => container.querySelector(".cmp-file-status")?.textContent;
    const bar = () => container.querySelector(".cmp-file-bar")?.getAttribute("aria-valuenow");
    act(() => uploads[0].upload.onprogress!({ loaded: size / 4, total: size + 300, lengthComputable: true }));
    expect([status(), bar()]).toEqual([t("uploadFileProgress", { sent: "10 MB", total: "40 MB" }), "25"]);
    act(() => uploads[0].upload.onprogress!({ loaded: size, total: size + 300, lengthComputable: true }));
    expect(bar()).toBe("100");
    uploads[0].status = 200;
    uploads[0].responseText = JSON.stringify({ id: "A9", name: "big.pdf", mime: "application/pdf", size });
    act(() => uploads[0].onload!());
    await until(() => getDraft("S1").files[0]?.status === "done");
    expect(container.querySelector(".cmp-file-bar")).toBeNull();
    expect(status()).toBe("40 MB");
  });

  it.each([
    ["a read-only session", true, false, "uploadDropReadOnly"],
    ["an archive import", false, true, "uploadDropImporting"],
  ] as const)("says why a dropped file is not attached during %s", (_name, readOnly, importing, key) => {
    useApp.setState({ importingHistory: importing });
    render(<Composer sessionId="S1" readOnly={readOnly} />);
    const drop = new Event("drop", { cancelable: true, bubbles: true });
    Object.defineProperty(drop, "dataTransfer", { value: { types: ["Files"], files: [new File(["x"], "a.txt")] } });
    window.dispatchEvent(drop);
    expect(useToast.getState().current).toMatchObject({ key, type: "error" });
    expect(getDraft("S1").files).toEqual([]);
  });

  it("disables voice input outside a secure context", () => {
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    const mic = container.querySelector<HTMLButtonElement>(".vc-button")!;
    expect(mic.disabled).toBe(true);
    expect(mic.getAttribute("aria-label")).toContain("secure");
  });

  it("does not send while an archive import runs", async () => {
    setDraftText("S1", "q");
    useApp.setState({ importingHistory: true });
    const { container } = render(<Composer sessionId="S1" readOnly={false} />);
    expect(button(container, "Send")!.disabled).toBe(true);
    expect(button(container, "Attach files")!.disabled).toBe(true);
  });
});
