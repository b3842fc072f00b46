import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useFakeServer, gate, json, multipart, until } from "../composer/testing/fake_server";
import {
  NEW_CHAT_DRAFT,
  allUploaded,
  attachFiles,
  clearDraft,
  draftKey,
  getDraft,
  moveDraft,
  removeFile,
  retryUpload,
  setDraftText,
  useComposer,
} from "./composer";
import { useToast } from "./toast";

const server = useFakeServer();
let nextId = 0;

beforeEach(() => {
  useToast.setState({ current: null });
});
afterEach(() => {
  for (const k of Object.keys(useComposer.getState().drafts)) clearDraft(k);
});

const txt = (name: string, body = "x") => new File([body], name, { type: "text/plain" });
const statuses = (key: string) => getDraft(key).files.map((f) => f.status);

// Answers every upload with a fresh id once `release` is called for its file name.
function holdUploads() {
  const gates = new Map<string, ReturnType<typeof gate>>();
  const g = (name: string) => {
    if (!gates.has(name)) gates.set(name, gate());
    return gates.get(name)!;
  };
  server.on("POST", "/api/attachments", async (req, res) => {
    const file = (await multipart(req)).get("file") as File;
    await g(file.name).promise;
    json(res, 200, { id: `A${++nextId}`, name: file.name, mime: file.type, size: file.size });
  });
  return { release: (name: string) => g(name).open() };
}

describe("drafts", () => {
  it("keeps one draft per session and one for the new chat, in memory", () => {
    setDraftText(draftKey("S1"), "first");
    setDraftText(draftKey(null), "new chat");
    setDraftText(draftKey("S2"), "second");
    expect(getDraft("S1").text).toBe("first");
    expect(getDraft(NEW_CHAT_DRAFT).text).toBe("new chat");
    expect(getDraft("S2").text).toBe("second");
    // switching back and forth changes nothing
    setDraftText("S1", "first, edited");
    expect(getDraft("S2").text).toBe("second");
    expect(getDraft("S1").text).toBe("first, edited");
  });

  it("drops a draft when it becomes empty", () => {
    setDraftText("S1", "a");
    expect(useComposer.getState().drafts).toHaveProperty("S1");
    setDraftText("S1", "");
    expect(useComposer.getState().drafts).not.toHaveProperty("S1");
  });

  it("moves the new chat's draft to a session with its files", async () => {
    const h = holdUploads();
    setDraftText(NEW_CHAT_DRAFT, "question");
    attachFiles(NEW_CHAT_DRAFT, [txt("a.txt")]);
    moveDraft(NEW_CHAT_DRAFT, "S9");
    expect(useComposer.getState().drafts).not.toHaveProperty(NEW_CHAT_DRAFT);
    expect(getDraft("S9").text).toBe("question");
    h.release("a.txt");
    // the upload that was running reports into the draft's new home
    await until(() => statuses("S9")[0] === "done");
    expect(allUploaded(getDraft("S9"))).toBe(true);
  });
});

describe("attaching", () => {
  it("uploads at most three files at a time; the fourth starts when one ends", async () => {
    const h = holdUploads();
    expect(attachFiles("S1", ["a.txt", "b.txt", "c.txt", "d.txt"].map((n) => txt(n)), "S1")).toBe(4);
    await until(() => server.requests.length === 3);
    expect(statuses("S1")).toEqual(["uploading", "uploading", "uploading", "waiting"]);
    expect(allUploaded(getDraft("S1"))).toBe(false);
    h.release("b.txt");
    await until(() => server.requests.length === 4);
    expect(statuses("S1")).toEqual(["uploading", "done", "uploading", "uploading"]);
    ["a.txt", "c.txt", "d.txt"].forEach(h.release);
    await until(() => statuses("S1").every((s) => s === "done"));
    const d = getDraft("S1");
    expect(allUploaded(d)).toBe(true);
    expect(new Set(d.files.map((f) => f.attachmentId)).size).toBe(4);
    // the session id travels with each upload
    const form = await multipart(server.requests[0]);
    expect(form.get("sessionId")).toBe("S1");
  });

  it("aborts the upload of a file removed while it uploads", async () => {
    holdUploads();
    attachFiles("S1", [txt("a.txt"), txt("b.txt")]);
    await until(() => server.requests.length === 2);
    const key = getDraft("S1").files[0].key;
    removeFile(key);
    expect(getDraft("S1").files.map((f) => f.name)).toEqual(["b.txt"]);
    await until(() => server.requests[0].aborted);
    expect(server.requests[1].aborted).toBe(false);
  });

  it("marks a failed upload and uploads it again on retry", async () => {
    let calls = 0;
    server.on("POST", "/api/attachments", (_r, res) => {
      calls++;
      if (calls === 1) json(res, 500, { error: { code: "INTERNAL", message: "disk full" } });
      else json(res, 200, { id: "A-retry", name: "a.txt", mime: "text/plain", size: 1 });
    });
    attachFiles("S1", [txt("a.txt")]);
    await until(() => statuses("S1")[0] === "error");
    const f = getDraft("S1").files[0];
    expect(f).toMatchObject({ errorKey: "uploadFileStatusFailed", errorText: "disk full", retryable: true });
    retryUpload(f.key);
    await until(() => statuses("S1")[0] === "done");
    expect(getDraft("S1").files[0].attachmentId).toBe("A-retry");
    expect(getDraft("S1").files[0].errorText).toBeUndefined();
  });

  it("does not offer a retry when the server refused the file itself", async () => {
    server.on("POST", "/api/attachments", (_r, res) => json(res, 413, { error: { code: "FILE_TOO_LARGE", message: "attachment is too large" } }));
    attachFiles("S1", [txt("a.txt")]);
    await until(() => statuses("S1")[0] === "error");
    expect(getDraft("S1").files[0].retryable).toBe(false);
  });

  it.each([
    ["an unknown extension", [new File(["x"], "tool.exe")], "uploadUnsupportedFormat", undefined],
    ["a 40 MiB text file", [new File([new Uint8Array(40 * 1024 * 1024)], "big.txt")], "uploadMaxMBSize", { size: 32 }],
    ["51 files", Array.from({ length: 51 }, (_, i) => txt(`f${i}.txt`)), "uploadMaxFiles", { count: 50 }],
  ])("refuses %s with a toast and uploads nothing", async (_n, files, key, params) => {
    holdUploads();
    expect(attachFiles("S1", files)).toBe(0);
    expect(useToast.getState().current).toMatchObject({ key, type: "error", ...(params ? { params } : {}) });
    expect(getDraft("S1").files).toEqual([]);
    await new Promise((r) => setTimeout(r, 20));
    expect(server.requests).toEqual([]);
  });

  it("clearing a draft aborts its uploads and forgets it", async () => {
    holdUploads();
    setDraftText("S1", "q");
    attachFiles("S1", [txt("a.txt")]);
    await until(() => server.requests.length === 1);
    clearDraft("S1");
    expect(useComposer.getState().drafts).not.toHaveProperty("S1");
    await until(() => server.requests[0].aborted);
  });
});
