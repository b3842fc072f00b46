import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../api/attachments", () => ({ uploadAttachment: vi.fn() }));
vi.mock("../api/history", () => ({ importSession: vi.fn() }));

import { uploadAttachment } from "../api/attachments";
import { ApiError } from "../api/request";
import { importSession, type ImportSessionRequest } from "../api/history";
import { BackupError, importVantrel, type ImportProgress } from "./import_vantrel";
import { ask, conversation, exportEntries, fileRecord, reply } from "./testing/export_fixture";
import { makeZip } from "./testing/make_zip";

const upload = vi.mocked(uploadAttachment);
const post = vi.mocked(importSession);

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]);
const JPG = new Uint8Array(5000).map((_, i) => (i * 7) & 0xff);

const zipFile = (entries: Parameters<typeof makeZip>[0]) => new File([makeZip(entries).bytes as BlobPart], "export.zip");

let uploads: { name: string; mime?: string; type: string; bytes: number[] }[];
let posted: ImportSessionRequest[];

beforeEach(() => {
  uploads = [];
  posted = [];
  upload.mockReset();
  post.mockReset();
  upload.mockImplementation(async (blob, opts) => {
    uploads.push({ name: opts.name, mime: opts.mime, type: blob.type, bytes: [...new Uint8Array(await blob.arrayBuffer())] });
    return { id: `att-${uploads.length}`, name: opts.name, mime: opts.mime ?? "", size: blob.size };
  });
  post.mockImplementation(async (doc) => {
    posted.push(doc);
    return { session: { id: `s${posted.length}`, title: doc.title, ownerDeviceId: "d", createdAt: 1, updatedAt: 1 }, synced: false };
  });
});

// Three conversations: c1 with a stored PNG and a PDF without bytes, c2
// naming c1's image file again (same file id, no path of its own) and
// adding a deflated JPEG, c3 plain text.
function sample() {
  const png = fileRecord("img-1", "cat.png", "chat_sessions/c1_files/cat.png");
  return exportEntries([
    {
      doc: conversation("c1", [ask(1, null, "look", [png, fileRecord("pdf-1", "doc.pdf", null, false, 77)]), reply(2, 1, "a cat")]),
      files: [
        { name: "chat_sessions/c1_files/cat.png", data: PNG, method: 0 },
        { name: "chat_sessions/c1_files/notes.txt", data: "dropped" },
      ],
    },
    {
      doc: conversation("c2", [ask(1, null, "again", [fileRecord("img-1", "cat.png", null)]), reply(2, 1, "same cat"), ask(3, 2, "and", [fileRecord("img-2", "dog.JPG", "chat_sessions/c2_files/d/dog.JPG")])]),
      files: [{ name: "chat_sessions/c2_files/d/dog.JPG", data: JPG, method: 8 }],
    },
    { doc: conversation("c3", [ask(1, null, "text only"), reply(2, 1, "ok")]) },
  ]);
}

describe("importVantrel", () => {
  it("uploads each conversation's images and posts one document per conversation", async () => {
    const seen: ImportProgress[] = [];
    const tally = await importVantrel(zipFile(sample()), (_d, _t, p) => seen.push(p));
    expect(tally).toEqual({ imported: 3, failed: 0, warnings: 0 });

    // The shared image goes up once for each conversation that uses it.
    expect(uploads.map((u) => [u.name, u.mime, u.type])).toEqual([
      ["cat.png", "image/png", "image/png"],
      ["cat.png", "image/png", "image/png"],
      ["dog.JPG", "image/jpeg", "image/jpeg"],
    ]);
    expect(uploads[0].bytes).toEqual([...PNG]);
    expect(uploads[2].bytes).toEqual([...JPG]);

    expect(posted.map((d) => d.title)).toEqual(["t-c1", "t-c2", "t-c3"]);
    const q1 = posted[0].messages[0];
    expect(q1).toMatchObject({ id: "1", role: "user", content: "look", parentId: null, selectedChildId: "2" });
    expect(q1.role === "user" && q1.files).toEqual([
      { id: "att-1", name: "cat.png", mime: "image/png", size: 4, isImage: true },
      { id: "", name: "doc.pdf", mime: "", size: 77, isImage: false },
    ]);
    const c2files = posted[1].messages.flatMap((m) => (m.role === "user" ? m.files.map((f) => f.id) : []));
    expect(c2files).toEqual(["att-2", "att-3"]);
    expect(posted[0].messages[1]).toMatchObject({ role: "assistant", status: "done", blocks: [{ type: "text", text: "a cat" }] });

    const last = seen.at(-1)!;
    expect(last).toMatchObject({ stage: "importing", conversationsDone: 3, conversationsTotal: 3, imagesDone: 3, imagesTotal: 3 });
    expect(seen.filter((p) => p.stage === "importing").map((p) => p.conversationsDone)).toContain(1);
  });

  it("counts a conversation whose upload or import fails and goes on", async () => {
    post.mockImplementation(async (doc) => {
      posted.push(doc);
      if (doc.title === "t-c1") throw new ApiError("EMPTY_IMPORT", "archive contains no user messages", 400);
      return { session: { id: "s", title: "", ownerDeviceId: "d", createdAt: 1, updatedAt: 1 }, synced: false, warning: doc.title === "t-c3" ? "push failed" : undefined };
    });
    upload.mockImplementation(async (_blob, opts) => {
      if (opts.name === "dog.JPG") throw new ApiError("FILE_TOO_LARGE", "attachment is too large", 413);
      return { id: "att", name: opts.name, mime: "", size: 1 };
    });
    const tally = await importVantrel(zipFile(sample()));
    expect(tally).toEqual({ imported: 1, failed: 2, warnings: 1 });
    expect(posted.map((d) => d.title)).toEqual(["t-c1", "t-c3"]);
    // An upload answer without a media type keeps the extension's.
    const f = posted[0].messages[0];
    expect(f.role === "user" && f.files[0].mime).toBe("image/png");
  });

  it("makes no request when the archive is refused", async () => {
    const entries = sample();
    entries.splice(1, 0, { name: "stray.txt", data: "x" });
    await expect(importVantrel(zipFile(entries))).rejects.toMatchObject({ key: "backupIncomplete" });
    await expect(importVantrel(new File(["plain text"], "x.zip"))).rejects.toBeInstanceOf(BackupError);
    expect(upload).not.toHaveBeenCalled();
    expect(post).not.toHaveBeenCalled();
  });

  it("imports an image over 64 MiB without its bytes", async () => {
    const big = new Uint8Array(100 * 1024 * 1024);
    big[12345] = 1;
    const entries = exportEntries([
      {
        doc: conversation("c1", [ask(1, null, "huge", [fileRecord("big", "big.png", "chat_sessions/c1_files/big.png", true, big.length)])]),
        files: [{ name: "chat_sessions/c1_files/big.png", data: big, method: 0 }],
      },
    ]);
    const tally = await importVantrel(zipFile(entries));
    expect(tally).toEqual({ imported: 1, failed: 0, warnings: 0 });
    expect(upload).not.toHaveBeenCalled();
    const q = posted[0].messages[0];
    expect(q.role === "user" && q.files).toEqual([{ id: "", name: "big.png", mime: "", size: big.length, isImage: true }]);
  }, 60_000);
});
