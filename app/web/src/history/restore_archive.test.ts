import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../api/attachments", () => ({ uploadAttachment: vi.fn() }));
vi.mock("../api/history", () => ({ importSession: vi.fn() }));
vi.mock("../api/exports", () => ({ knownSources: vi.fn() }));

import { uploadAttachment } from "../api/attachments";
import { knownSources } from "../api/exports";
import { importSession, type ImportSessionRequest } from "../api/history";
import { restoreArchive } from "./restore_archive";
import { makeZip, setU32, type ZipSpec } from "./testing/make_zip";

const upload = vi.mocked(uploadAttachment);
const post = vi.mocked(importSession);
const known = vi.mocked(knownSources);

const MANIFEST = JSON.stringify({ format: "tessiv-archive", formatVersion: 1, counts: { sessions: 3, attachments: 2 } });

function doc(title: string, files: { id: string; name: string }[] = []) {
  return JSON.stringify({
    title,
    createdAt: 1,
    updatedAt: 2,
    messages: [
      { id: "u-1", role: "user", content: title, parentId: null, files: files.map((f) => ({ ...f, mime: "image/png", size: 3 })) },
      { id: "1", role: "assistant", parentId: "u-1", status: "done", blocks: [{ type: "text", text: "ok" }] },
    ],
  });
}

// An archive laid out as the server writes it: attachments stored with a
// data descriptor and their sizes in the local header too.
function archive(specs: ZipSpec[]): Uint8Array {
  const z = makeZip(specs.map((s) => (s.descriptor ? { ...s, method: 0 } : s)));
  specs.forEach((s, i) => {
    if (!s.descriptor) return;
    const n = typeof s.data === "string" ? new TextEncoder().encode(s.data).length : (s.data?.length ?? 0);
    setU32(z.bytes, z.local[i] + 18, n);
    setU32(z.bytes, z.local[i] + 22, n);
  });
  return z.bytes;
}

const SPECS: ZipSpec[] = [
  { name: "manifest.json", data: MANIFEST },
  { name: "attachments/a1", data: "AAA", descriptor: "signed" },
  { name: "sessions/s1.json", data: doc("first", [{ id: "a1", name: "one.png" }]) },
  { name: "sessions/s2.json", data: doc("second") },
  { name: "attachments/a3", data: "CCC", descriptor: "signed" },
  { name: "sessions/s3.json", data: doc("third", [{ id: "a3", name: "three.png" }]) },
];

const file = (bytes: Uint8Array) => new File([bytes as BlobPart], "tessiv.zip");

beforeEach(() => {
  upload.mockReset();
  post.mockReset();
  known.mockReset();
  let n = 0;
  upload.mockImplementation(async (blob) => ({ id: `new-${++n}:${await (blob as Blob).text()}`, name: "", mime: "", size: 3 }));
  post.mockImplementation(async () => ({ session: { id: "x" } as never, synced: false }));
  known.mockResolvedValue(new Set());
});

const posted = () => post.mock.calls.map(([d]) => d as ImportSessionRequest);

describe("restoreArchive", () => {
  it("uploads each session's attachments, then imports it under its archive id; present ones are skipped", async () => {
    known.mockResolvedValue(new Set(["s1"]));
    post.mockImplementationOnce(async () => ({ session: { id: "x" } as never, synced: false, existing: true }));
    const tally = await restoreArchive(file(archive(SPECS)));
    expect(known).toHaveBeenCalledWith(["s1", "s2", "s3"]);
    // s1 is here: neither its attachment nor its document is sent.
    expect(posted().map((d) => d.sourceId)).toEqual(["s2", "s3"]);
    expect(upload).toHaveBeenCalledTimes(1);
    const third = posted()[1].messages[0];
    expect(third.role === "user" && third.files[0].id).toBe("new-1:CCC");
    // The server found s2 present after all (restored by another tab).
    expect(tally).toEqual({ restored: 1, present: 2, failed: 0, damaged: null });
  });

  it("keeps the sessions before the cut of a truncated archive and names the cut entry", async () => {
    const whole = archive(SPECS);
    const z = makeZip(SPECS);
    // Cut inside the attachment of the third session (no directory left).
    const cut = whole.slice(0, z.local[4] + 50);
    const tally = await restoreArchive(file(cut));
    expect(posted().map((d) => d.sourceId)).toEqual(["s1", "s2"]);
    expect(tally.restored).toBe(2);
    expect(tally.damaged).toContain("attachments/a3");
  });

  it("stops at an entry whose bytes do not check and imports nothing of it", async () => {
    const bytes = archive(SPECS);
    const z = makeZip(SPECS);
    // Flip a byte of the third session's attachment (its descriptor's CRC no longer matches).
    bytes[z.local[4] + 30 + "attachments/a3".length] ^= 0xff;
    const tally = await restoreArchive(file(bytes));
    expect(posted().map((d) => d.sourceId)).toEqual(["s1", "s2"]);
    expect(tally.damaged).toBe("attachments/a3");
    expect(upload).toHaveBeenCalledTimes(1);
  });

  it("refuses a file that is not a tessiv archive", async () => {
    const other = makeZip([{ name: "manifest.json", data: JSON.stringify({ export_format_version: 3 }) }]).bytes;
    await expect(restoreArchive(file(other))).rejects.toMatchObject({ key: "backupUnrecognized" });
    expect(post).not.toHaveBeenCalled();
  });
});
