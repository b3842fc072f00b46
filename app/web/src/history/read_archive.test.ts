import { deflateSync } from "fflate";
import { describe, expect, it } from "vitest";
import { BackupError } from "./errors";
import { readArchive } from "./read_archive";
import { ask, conversation, exportEntries, fileRecord, indexEntry, reply, type FixtureConversation } from "./testing/export_fixture";
import { getU32, makeZip, setU16, setU32, type BuiltZip, type ZipSpec } from "./testing/make_zip";

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);

// One conversation with one image, answered once.
function base(): FixtureConversation[] {
  return [
    {
      doc: conversation("c1", [ask(1, null, "hi", [fileRecord("f1", "a.png", "chat_sessions/c1_files/a.png")]), reply(2, 1, "yo")]),
      files: [{ name: "chat_sessions/c1_files/a.png", data: PNG }],
    },
  ];
}

const blob = (b: Uint8Array) => new Blob([b as BlobPart]);
const bytesName = (tail: number[]) => new Uint8Array([...new TextEncoder().encode("chat_sessions/c1_files/"), ...tail]);

// The key an archive fails with ("accepted" when it does not), and the
// detail of the failure.
async function failure(b: Uint8Array): Promise<string> {
  return (await failureDetail(b))[0];
}

async function failureDetail(b: Uint8Array): Promise<[string, string]> {
  try {
    await readArchive(blob(b));
  } catch (e) {
    if (e instanceof BackupError) return [e.key, e.detail];
    throw e;
  }
  return ["accepted", ""];
}

// Entry indexes of the base archive (0 is the manifest).
const CONV = 1;
const IMAGE = 2;
const INDEX = 3;

type Patch = (z: BuiltZip) => void;

// Sets a directory field and the same local-header field together.
const both = (entry: number, central: number, local: number, v: number, width: 16 | 32 = 32): Patch => (z) => {
  const set = width === 16 ? setU16 : setU32;
  set(z.bytes, z.central[entry] + central, v);
  set(z.bytes, z.local[entry] + local, v);
};
const dirField = (entry: number, at: number, v: number, width: 16 | 32 = 16): Patch => (z) =>
  (width === 16 ? setU16 : setU32)(z.bytes, z.central[entry] + at, v);
const endField = (at: number, v: number, width: 16 | 32 = 16): Patch => (z) => (width === 16 ? setU16 : setU32)(z.bytes, z.end + at, v);

// Archives that break a rule of the container: each fails as a whole with
// "backupIncomplete" before anything is imported.
const corruptions: [string, ZipSpec[] | null, Patch | null][] = [
  ["end record comment length runs past the end", null, endField(20, 1)],
  ["end record on another disk", null, endField(4, 1)],
  ["directory starts on another disk", null, endField(6, 1)],
  ["entry counts on disk and in total differ", null, endField(8, 3)],
  ["entry count 65,535 (ZIP64)", null, (z) => (endField(8, 0xffff)(z), endField(10, 0xffff)(z))],
  ["directory size 0xFFFFFFFF (ZIP64)", null, endField(12, 0xffffffff, 32)],
  ["directory offset 0xFFFFFFFF (ZIP64)", null, endField(16, 0xffffffff, 32)],
  ["directory does not end at the end record", null, (z) => endField(12, getU32(z.bytes, z.end + 12) - 1, 32)(z)],
  ["directory not consumed exactly", null, (z) => (endField(8, 3)(z), endField(10, 3)(z))],
  ["bad directory signature", null, dirField(CONV, 0, 0x1234)],
  ["encrypted entry (flag bit 0)", null, both(CONV, 8, 6, 0x1, 16)],
  ["strong encryption flag (bit 6)", null, both(CONV, 8, 6, 0x40, 16)],
  ["unknown method", null, both(CONV, 10, 8, 12, 16)],
  ["size 0xFFFFFFFF (ZIP64)", null, both(CONV, 24, 22, 0xffffffff)],
  ["stored entry with differing sizes", [{ name: "chat_sessions/c1_files/s.bin", data: "abc", method: 0 }], dirField(INDEX, 20, 99, 32)],
  ["local header offset inside the directory", null, (z) => dirField(IMAGE, 42, z.central[0], 32)(z)],
  ["entry starts on another disk", null, dirField(CONV, 34, 1)],
  ["symbolic link", null, dirField(IMAGE, 38, 0xa1ff0000, 32)],
  ["record runs past the directory", null, dirField(INDEX, 30, 200)],
  ["ZIP64 extra field", [{ name: "chat_sessions/c1_files/x.bin", data: "x", extra: new Uint8Array([1, 0, 0, 0]) }], null],
  ["broken extra field", [{ name: "chat_sessions/c1_files/x.bin", data: "x", extra: new Uint8Array([9, 0, 5, 0, 1]) }], null],
  ["non-ASCII name without the UTF-8 flag", [{ name: bytesName([0xe9]), data: "x" }], null],
  ["name that is not UTF-8", [{ name: bytesName([0xff]), data: "x", flags: 0x800 }], null],
  ...["c1_files/a\\b", "c1_files/a\0b", "C:/x.json", "/abs.json", "c1_files//b", "c1_files/./a", "c1_files/../x.json", "../x.json", "c1_files/.."].map(
    (n): [string, ZipSpec[], null] => [`name ${JSON.stringify(n)}`, [{ name: n.startsWith("c1") ? "chat_sessions/" + n : n, data: "x" }], null],
  ),
  ["the same name twice", [{ name: "chat_sessions/c1_files/a.png", data: "x" }], null],
  ["names equal after NFC", [{ name: "chat_sessions/c1_files/e\u0301.png", data: "x" }, { name: "chat_sessions/c1_files/\u00e9.png", data: "y" }], null],
  ["a file and a directory of the same name", [{ name: "chat_sessions/c1_files/a.png/", data: "" }], null],
  ["directory with data", [{ name: "chat_sessions/c1_files/d/", data: "abc", method: 0 }], null],
  ["local signature wrong", null, (z) => setU32(z.bytes, z.local[CONV], 0x1234)],
  ["local flags differ", null, (z) => setU16(z.bytes, z.local[CONV] + 6, 0x2)],
  ["local method differs", null, (z) => setU16(z.bytes, z.local[IMAGE] + 8, 0)],
  ["local name differs", null, (z) => (z.bytes[z.local[CONV] + 30] = 0x43)],
  ["local checksum differs", null, (z) => setU32(z.bytes, z.local[CONV] + 14, 1)],
  ["local size differs", null, (z) => setU32(z.bytes, z.local[CONV] + 22, 5)],
  ["false checksum (both headers)", null, both(CONV, 16, 14, 0xdeadbeef)],
  ["false size, smaller than the data", null, both(IMAGE, 24, 22, 3)],
  ["false size, larger than the data", null, both(IMAGE, 24, 22, PNG.length + 1)],
  ["data runs into the next entry", null, both(IMAGE, 20, 18, 400)],
  ["broken deflate data", null, (z) => z.bytes.fill(0xff, z.local[CONV] + 30 + "chat_sessions/c1.json".length, z.local[CONV] + 40 + "chat_sessions/c1.json".length)],
  ["conversation declaring 4 GiB", null, both(CONV, 24, 22, 0xfffffffe)],
  ["conversation declaring 300 MiB", null, both(CONV, 24, 22, 300 * 1024 * 1024)],
  ["image declaring 4 GiB", null, both(IMAGE, 24, 22, 0xfffffffe)],
  ["descriptor that differs", [{ name: "chat_sessions/c1_files/d.png", data: "abc", descriptor: "signed" }], (z) => setU32(z.bytes, z.local[INDEX + 1] - 12, 7)],
];

describe("container", () => {
  it.each(corruptions)("refuses: %s", async (_name, extra, patch) => {
    const entries = exportEntries(base());
    if (extra) entries.splice(INDEX, 0, ...extra);
    const z = makeZip(entries);
    patch?.(z);
    const [key, detail] = await failureDetail(z.bytes);
    expect(key).toBe("backupIncomplete");
    // Refused by the container checks, not for its place in the layout.
    expect(detail).not.toMatch(/unexpected entry|out of order|index/);
  });

  it("accepts descriptors with and without signature, stored entries, directories, comments and decomposed names", async () => {
    const convs = base();
    const name = "chat_sessions/c\u0301.json";
    const doc = conversation("c\u0301", [ask(1, null, "q", [fileRecord("fx", "x.png", "chat_sessions/\u0107_files/x.png")])]);
    const entries: ZipSpec[] = [
      { name: "manifest.json", data: '{"export_format_version":3}', descriptor: "bare" },
      { name: "chat_sessions/", data: "" },
      { name: "chat_sessions/c1.json", data: JSON.stringify(convs[0].doc), descriptor: "signed" },
      { name: "chat_sessions/c1_files/a.png", data: PNG, method: 0, descriptor: "bare" },
      { name, data: JSON.stringify(doc) },
      { name: "chat_sessions/c\u0301_files/x.png", data: PNG, method: 0 },
      { name: "chat_session_index.json", data: JSON.stringify([indexEntry(convs[0].doc), indexEntry({ ...doc, id: "\u0107" })]) },
    ];
    const got = await readArchive(blob(makeZip(entries, "a comment").bytes));
    expect(got.conversations.map((c) => c.id)).toEqual(["c1", "\u0107"]);
    expect([...got.images.keys()]).toEqual(["f1", "fx"]);
  });

  it("takes entries in the order of their data, not of the directory", async () => {
    const z = makeZip(exportEntries(base()));
    // Reverse the directory records; the file order stays as written.
    const recs = z.central.map((at, i) => z.bytes.slice(at, i + 1 < z.central.length ? z.central[i + 1] : z.end));
    const rev = recs.reverse();
    let at = z.central[0];
    for (const r of rev) {
      z.bytes.set(r, at);
      at += r.length;
    }
    const got = await readArchive(blob(z.bytes));
    expect(got.conversations.map((c) => c.id)).toEqual(["c1"]);
  });

  it("reads 65,534 tiny entries; 65,535 is refused", async () => {
    const files = Array.from({ length: 65_530 }, (_, i) => ({ name: `chat_sessions/c1_files/${i}`, data: "x", method: 0 as const }));
    const entries = exportEntries([{ doc: base()[0].doc, files }]);
    entries.push({ name: "chat_sessions/c1_files/extra", data: "", method: 0 });
    expect(entries.length).toBe(65_534);
    const got = await readArchive(blob(makeZip(entries).bytes));
    expect(got.conversations).toHaveLength(1);
    entries.push({ name: "chat_sessions/c1_files/one-more", data: "", method: 0 });
    expect(await failure(makeZip(entries).bytes)).toBe("backupIncomplete");
  }, 60_000);

});

describe("layout", () => {
  const mk = (entries: ZipSpec[]) => makeZip(entries).bytes;
  const convs = base();
  const c2: FixtureConversation = { doc: conversation("c2", [ask(1, null, "two")]) };
  const [manifest, conv1, image1, index] = exportEntries(convs);
  const conv2 = exportEntries([c2])[1];
  const index12 = { name: "chat_session_index.json", data: JSON.stringify([indexEntry(convs[0].doc), indexEntry(c2.doc)]) };
  const user = { name: "user.json", data: "{}" };

  it.each<[string, Uint8Array, string]>([
    ["not a ZIP file", new TextEncoder().encode("hello, this is not an archive at all"), "backupUnrecognized"],
    ["no entries", mk([]), "backupUnrecognized"],
    ["only a directory", mk([{ name: "d/", data: "" }]), "backupUnrecognized"],
    ["user.json first", mk([user, manifest, conv1, image1, index]), "backupUnrecognized"],
    ["version 4", mk(exportEntries(convs, { version: 4 })), "backupNewerVersion"],
    ["version \"3\"", mk(exportEntries(convs, { version: "3" })), "backupInvalidVersion"],
    ["manifest not JSON", mk([{ name: "manifest.json", data: "{nope" }, conv1, image1, index]), "backupInvalidJson"],
    ["conversation not UTF-8", mk([manifest, { name: "chat_sessions/c1.json", data: new Uint8Array([0x7b, 0xff, 0x7d]) }, index]), "backupInvalidJson"],
    ["user.json after a conversation", mk([manifest, conv1, user, image1, index]), "backupIncomplete"],
    ["a conversation after the index", mk([manifest, conv1, image1, { ...index, data: JSON.stringify([indexEntry(convs[0].doc), indexEntry(c2.doc)]) }, conv2]), "backupIncomplete"],
    ["index lists a conversation without file", mk([manifest, conv1, image1, index12]), "backupIncomplete"],
    ["index misses a conversation", mk([manifest, conv1, image1, conv2, index]), "backupIncomplete"],
    ["no index", mk([manifest, conv1, image1]), "backupIncomplete"],
    ["two indexes", mk([manifest, conv1, image1, index, index]), "backupIncomplete"],
    ["files of an earlier conversation before the index", mk([manifest, conv1, conv2, image1, index12]), "backupIncomplete"],
    ["files of an unknown conversation after the index", mk([manifest, conv1, index, { name: "chat_sessions/zz_files/a.png", data: PNG }]), "backupIncomplete"],
    ["an unexpected entry", mk([manifest, conv1, image1, { name: "notes.txt", data: "x" }, index]), "backupIncomplete"],
    ["conversation id differs from its entry", mk([manifest, { name: "chat_sessions/c9.json", data: JSON.stringify(convs[0].doc) }, index]), "backupIncomplete"],
    ["a bad index entry", mk([manifest, conv1, image1, { ...index, data: JSON.stringify([{ ...indexEntry(convs[0].doc), message_count: -1 }]) }]), "backupIncomplete"],
  ])("%s: %s", async (_name, bytes, key) => {
    expect(await failure(bytes)).toBe(key);
  });

  it("accepts user.json after the manifest and files of any read conversation after the index", async () => {
    const late = { name: "chat_sessions/c1_files/late.png", data: PNG };
    const got = await readArchive(blob(mk([manifest, user, conv1, conv2, index12, late, image1])));
    expect(got.conversations.map((c) => c.id)).toEqual(["c1", "c2"]);
    expect(got.images.get("f1")?.entry.name).toBe("chat_sessions/c1_files/a.png");
  });

  it("checks every image's bytes while reading, even when not kept", async () => {
    const z = makeZip([manifest, conv1, { name: "chat_sessions/c1_files/other.bin", data: deflateSync(PNG) }, image1, index]);
    setU32(z.bytes, z.central[2] + 16, 1);
    setU32(z.bytes, z.local[2] + 14, 1);
    expect(await failure(z.bytes)).toBe("backupIncomplete");
  });
});
