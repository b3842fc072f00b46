// The ZIP container reader of the history import. It reads the end record
// and the central directory, checks every record strictly, and then hands
// out the entries in the order in which their data lies in the file, each
// checked against its local header, decompressed in 8 KiB pieces (fflate's
// streaming inflate; only raw DEFLATE is delegated) and verified by size
// and CRC-32 as it is read. Anything the reader does not accept throws
// ArchiveError; the caller turns it into its own failure.
//
// Refused: archives spread over several disks, ZIP64 (size or offset
// markers, the ZIP64 extra field), encryption and any flag other than
// bits 1, 2, 3 and 11, methods other than stored and deflate, symbolic
// links, unsafe or ambiguous names, overlapping entries, and any data that
// disagrees with the directory.
import { Inflate } from "fflate";
import { BlobCursor, pauseIfBusy } from "./blob_cursor";
import { CRC_INIT, crc32Final, crc32Update } from "./crc32";

export class ArchiveError extends Error {
  constructor(readonly detail = "") {
    super("Invalid or unsupported history archive");
    this.name = "ArchiveError";
  }
}

function fail(detail: string): never {
  throw new ArchiveError(detail);
}

const SIG_LOCAL = 0x04034b50;
const SIG_CENTRAL = 0x02014b50;
const SIG_END = 0x06054b50;
const SIG_DESCRIPTOR = 0x08074b50;
const END_LEN = 22;
const CENTRAL_LEN = 46;
const LOCAL_LEN = 30;
const MAX_COMMENT = 65_535;
const FLAG_DESCRIPTOR = 0x8;
const FLAG_UTF8 = 0x800;
const ALLOWED_FLAGS = 0x2 | 0x4 | FLAG_DESCRIPTOR | FLAG_UTF8;
const INFLATE_PIECE = 8192;

// One entry of the central directory.
export interface ZipEntry {
  name: string; // NFC; a directory's name ends with "/"
  dir: boolean;
  flags: number;
  method: 0 | 8;
  crc: number;
  compressedSize: number;
  size: number;
  headerOffset: number; // of the local header
  rawName: Uint8Array; // the name's bytes as stored
}

// Where an entry's data lies, once its local header has been read.
export interface EntryData {
  entry: ZipEntry;
  dataStart: number;
}

const u16 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const u32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

const utf8 = new TextDecoder("utf-8", { fatal: true });

// Decodes and checks an entry name: UTF-8 only where flag bit 11 says so
// (plain ASCII otherwise), NFC, no backslash or NUL, no drive letter, no
// empty, "." or ".." segment.
export function decodeName(raw: Uint8Array, flags: number): string {
  let high = false;
  for (const b of raw) if (b > 127) high = true;
  if (high && !(flags & FLAG_UTF8)) fail("non-ASCII name without the UTF-8 flag");
  let name: string;
  try {
    name = utf8.decode(raw);
  } catch {
    fail("name is not UTF-8");
  }
  name = name.normalize("NFC");
  if (name === "" || name.includes("\\") || name.includes("\0")) fail("bad name");
  if (/^[A-Za-z]:/.test(name)) fail("name with a drive letter");
  const path = name.endsWith("/") ? name.slice(0, -1) : name;
  for (const seg of path.split("/")) if (seg === "" || seg === "." || seg === "..") fail("bad name segment");
  return name;
}

// Extra fields must be a clean sequence of id/length/data records without
// the ZIP64 record (id 1).
function checkExtra(b: Uint8Array): void {
  let at = 0;
  while (at < b.length) {
    if (at + 4 > b.length) fail("truncated extra field");
    const id = u16(b, at);
    const len = u16(b, at + 2);
    if (id === 1) fail("ZIP64 extra field");
    at += 4 + len;
    if (at > b.length) fail("extra field runs over");
  }
}

// Finds the end record: searched backwards through the last 22 + 65,535
// bytes at a place where the record and its comment end exactly at the end
// of the file. Returns the directory's offset, size and entry count.
async function findEnd(cur: BlobCursor): Promise<{ dirOffset: number; dirSize: number; count: number }> {
  if (cur.size < END_LEN) fail("too short");
  const span = Math.min(cur.size, END_LEN + MAX_COMMENT);
  const tailStart = cur.size - span;
  const tail = (await cur.bytes(tailStart, span))!;
  for (let at = span - END_LEN; at >= 0; at--) {
    if (u32(tail, at) !== SIG_END) continue;
    if (at + END_LEN + u16(tail, at + 20) !== span) continue;
    const pos = tailStart + at;
    if (u16(tail, at + 4) !== 0 || u16(tail, at + 6) !== 0) fail("several disks");
    const onDisk = u16(tail, at + 8);
    const count = u16(tail, at + 10);
    const dirSize = u32(tail, at + 12);
    const dirOffset = u32(tail, at + 16);
    if (onDisk !== count) fail("entry counts differ");
    if (count === 0xffff || dirSize === 0xffffffff || dirOffset === 0xffffffff) fail("ZIP64");
    if (dirOffset + dirSize !== pos) fail("directory does not end at the end record");
    return { dirOffset, dirSize, count };
  }
  fail("no end record");
}

// Reads and checks the central directory; returns its entries sorted by
// the offset of their local headers.
export async function readDirectory(cur: BlobCursor): Promise<{ entries: ZipEntry[]; dirOffset: number }> {
  const { dirOffset, dirSize, count } = await findEnd(cur);
  const dirEnd = dirOffset + dirSize;
  const entries: ZipEntry[] = [];
  const seen = new Set<string>();
  let at = dirOffset;
  for (let i = 0; i < count; i++) {
    if (at + CENTRAL_LEN > dirEnd) fail("record runs past the directory");
    const h = (await cur.bytes(at, CENTRAL_LEN))!;
    if (u32(h, 0) !== SIG_CENTRAL) fail("bad directory record");
    const flags = u16(h, 8);
    const method = u16(h, 10);
    const crc = u32(h, 16);
    const compressedSize = u32(h, 20);
    const size = u32(h, 24);
    const nameLen = u16(h, 28);
    const extraLen = u16(h, 30);
    const commentLen = u16(h, 32);
    const disk = u16(h, 34);
    const external = u32(h, 38);
    const headerOffset = u32(h, 42);
    const recLen = CENTRAL_LEN + nameLen + extraLen + commentLen;
    if (at + recLen > dirEnd) fail("record runs past the directory");
    if (flags & ~ALLOWED_FLAGS) fail("unsupported flags");
    if (method !== 0 && method !== 8) fail("unsupported method");
    if (compressedSize === 0xffffffff || size === 0xffffffff) fail("ZIP64 size");
    if (method === 0 && compressedSize !== size) fail("stored sizes differ");
    if (headerOffset >= dirOffset) fail("local header after the directory");
    if (disk !== 0) fail("several disks");
    if (((external >>> 16) & 0xf000) === 0xa000) fail("symbolic link");
    const rest = (await cur.bytes(at + CENTRAL_LEN, nameLen + extraLen))!;
    const rawName = rest.slice(0, nameLen);
    checkExtra(rest.subarray(nameLen));
    const name = decodeName(rawName, flags);
    const dir = name.endsWith("/");
    const key = dir ? name.slice(0, -1) : name;
    if (seen.has(key)) fail("repeated name");
    seen.add(key);
    if (dir && size !== 0) fail("directory with data");
    entries.push({ name, dir, flags, method, crc, compressedSize, size, headerOffset, rawName });
    at += recLen;
    await pauseIfBusy();
  }
  if (at !== dirEnd) fail("directory not consumed exactly");
  entries.sort((a, b) => a.headerOffset - b.headerOffset);
  return { entries, dirOffset };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Reads and checks the local header of an entry whose data must end before
// `limit` (the next entry's header, or the directory).
async function openLocal(cur: BlobCursor, e: ZipEntry, limit: number): Promise<number> {
  const h = await cur.bytes(e.headerOffset, LOCAL_LEN);
  if (!h || u32(h, 0) !== SIG_LOCAL) fail("bad local header");
  const flags = u16(h, 6);
  const method = u16(h, 8);
  const crc = u32(h, 14);
  const csize = u32(h, 18);
  const size = u32(h, 22);
  const nameLen = u16(h, 26);
  const extraLen = u16(h, 28);
  if (flags !== e.flags || method !== e.method) fail("local header differs");
  const lax = (e.flags & FLAG_DESCRIPTOR) !== 0;
  const agrees = (local: number, central: number) => local === central || (lax && local === 0);
  if (!agrees(crc, e.crc) || !agrees(csize, e.compressedSize) || !agrees(size, e.size)) fail("local header differs");
  const rest = await cur.bytes(e.headerOffset + LOCAL_LEN, nameLen + extraLen);
  if (!rest) fail("local header runs over");
  if (!sameBytes(rest.subarray(0, nameLen), e.rawName)) fail("local name differs");
  checkExtra(rest.subarray(nameLen));
  const dataStart = e.headerOffset + LOCAL_LEN + nameLen + extraLen;
  // A descriptor takes 12 bytes, or 16 with its optional signature; which
  // one is settled when it is read.
  if (dataStart + e.compressedSize + (lax ? 12 : 0) > limit) fail("entry overlaps the next");
  return dataStart;
}

async function checkDescriptor(cur: BlobCursor, e: ZipEntry, at: number, limit: number): Promise<void> {
  const fits = (n: number) => at + n <= limit;
  const matches = (b: Uint8Array, off: number) =>
    u32(b, off) === e.crc && u32(b, off + 4) === e.compressedSize && u32(b, off + 8) === e.size;
  if (fits(16)) {
    const b = (await cur.bytes(at, 16))!;
    if (u32(b, 0) === SIG_DESCRIPTOR && matches(b, 4)) return;
  }
  if (fits(12)) {
    const b = (await cur.bytes(at, 12))!;
    if (matches(b, 0)) return;
  }
  fail("data descriptor differs");
}

// The decompressed bytes of an entry, in pieces, checked as they come: more
// output than the declared size fails at once, a final size or CRC-32 that
// differs from the directory's fails at the end. The pieces may be kept by
// the caller.
export async function* entryBytes(cur: BlobCursor, d: EntryData): AsyncGenerator<Uint8Array> {
  const e = d.entry;
  let out = 0;
  let crc = CRC_INIT;
  if (e.method === 0) {
    for await (const piece of cur.range(d.dataStart, e.compressedSize)) {
      out += piece.length;
      crc = crc32Update(crc, piece);
      yield piece;
      await pauseIfBusy();
    }
  } else {
    const ready: Uint8Array[] = [];
    const inflate = new Inflate((chunk) => {
      out += chunk.length;
      if (out > e.size) fail("more data than declared");
      crc = crc32Update(crc, chunk);
      if (chunk.length > 0) ready.push(chunk);
    });
    const push = (piece: Uint8Array, final: boolean) => {
      try {
        inflate.push(piece, final);
      } catch (err) {
        if (err instanceof ArchiveError) throw err;
        fail("bad deflate data");
      }
    };
    let fed = 0;
    if (e.compressedSize === 0) push(new Uint8Array(0), true);
    for await (const slice of cur.range(d.dataStart, e.compressedSize)) {
      for (let i = 0; i < slice.length; i += INFLATE_PIECE) {
        const piece = slice.subarray(i, i + INFLATE_PIECE);
        fed += piece.length;
        push(piece, fed === e.compressedSize);
        while (ready.length > 0) yield ready.shift()!;
        await pauseIfBusy();
      }
    }
  }
  if (out !== e.size || crc32Final(crc) !== e.crc) fail("size or checksum differs");
}

// Reads every byte of an entry and drops it (the checks still apply).
export async function drainEntry(cur: BlobCursor, d: EntryData): Promise<void> {
  for await (const piece of entryBytes(cur, d)) void piece;
}

// An entry handed out by walkEntries. Its bytes may be read once, through
// `bytes()`; an entry that the caller leaves unread is drained before the
// next one is taken.
export interface OpenEntry extends EntryData {
  bytes(): AsyncGenerator<Uint8Array>;
}

// Hands out the entries in file order, each checked against its local
// header, and checks each data descriptor after the entry was read to its
// end. Directory entries are handed out too (they carry no data).
export async function* walkEntries(cur: BlobCursor, entries: ZipEntry[], dirOffset: number): AsyncGenerator<OpenEntry> {
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    const limit = i + 1 < entries.length ? entries[i + 1].headerOffset : dirOffset;
    await pauseIfBusy();
    const dataStart = await openLocal(cur, e, limit);
    const read: { state: "unread" | "reading" | "done" } = { state: "unread" };
    const d: EntryData = { entry: e, dataStart };
    const open: OpenEntry = {
      ...d,
      bytes: async function* () {
        if (read.state !== "unread") throw new Error("entry read twice");
        read.state = "reading";
        yield* entryBytes(cur, d);
        read.state = "done";
      },
    };
    yield open;
    if (read.state === "reading") throw new Error("entry left half read");
    if (read.state === "unread") await drainEntry(cur, d);
    if (e.flags & FLAG_DESCRIPTOR) await checkDescriptor(cur, e, dataStart + e.compressedSize, limit);
  }
}

// The entries of an archive read from the front without its central
// directory (an archive cut short): local header after local header, each
// checked as the directory's records are, its sizes taken from the local
// header (which must carry them, also where a data descriptor follows) and
// its CRC-32 from the descriptor. Stops at the directory, at the end of the
// file, or at the first record that is cut or does not check; `damaged`
// then tells which (null when the directory was reached). `end` is where
// the last whole entry ends, the limit for walkEntries.
export async function scanLocalEntries(cur: BlobCursor): Promise<{ entries: ZipEntry[]; end: number; damaged: string | null }> {
  const entries: ZipEntry[] = [];
  const seen = new Set<string>();
  let at = 0;
  const stop = (damaged: string | null) => ({ entries, end: at, damaged });
  const after = () => (entries.length > 0 ? `the record after ${entries[entries.length - 1].name}` : "the first record");
  for (;;) {
    await pauseIfBusy();
    const h = await cur.bytes(at, LOCAL_LEN);
    if (!h) return stop(at === cur.size ? "no directory" : `${after()} is cut`);
    const sig = u32(h, 0);
    if (sig === SIG_CENTRAL || sig === SIG_END) return stop(null);
    if (sig !== SIG_LOCAL) return stop(`${after()} is not a local header`);
    const flags = u16(h, 6);
    const method = u16(h, 8);
    let crc = u32(h, 14);
    const compressedSize = u32(h, 18);
    const size = u32(h, 22);
    const nameLen = u16(h, 26);
    const extraLen = u16(h, 28);
    const rest = await cur.bytes(at + LOCAL_LEN, nameLen + extraLen);
    if (!rest) return stop(`${after()} is cut`);
    const rawName = rest.slice(0, nameLen);
    let name: string;
    try {
      name = decodeName(rawName, flags);
      checkExtra(rest.subarray(nameLen));
    } catch (e) {
      return stop(`${after()}: ${e instanceof ArchiveError ? e.detail : String(e)}`);
    }
    if (flags & ~ALLOWED_FLAGS || (method !== 0 && method !== 8)) return stop(`${name}: unsupported`);
    if (method === 0 && compressedSize !== size) return stop(`${name}: stored sizes differ`);
    const dir = name.endsWith("/");
    const key = dir ? name.slice(0, -1) : name;
    if (seen.has(key)) return stop(`${name}: repeated`);
    const dataStart = at + LOCAL_LEN + nameLen + extraLen;
    let next = dataStart + compressedSize;
    if (flags & FLAG_DESCRIPTOR) {
      if (compressedSize === 0 && size === 0 && method === 8) return stop(`${name}: sizes only in the directory`);
      const d = await cur.bytes(next, 12);
      if (!d) return stop(`${name} is cut`);
      if (u32(d, 0) === SIG_DESCRIPTOR) {
        const signed = await cur.bytes(next, 16);
        if (!signed) return stop(`${name} is cut`);
        crc = u32(signed, 4);
        next += 16;
      } else {
        crc = u32(d, 0);
        next += 12;
      }
    } else if (next > cur.size) {
      return stop(`${name} is cut`);
    }
    seen.add(key);
    entries.push({ name, dir, flags, method: method as 0 | 8, crc, compressedSize, size, headerOffset: at, rawName });
    at = next;
  }
}

// Opens an archive: checks the leading local-header signature (false when
// the file does not start like a ZIP archive), then reads the directory.
export async function startsLikeZip(cur: BlobCursor): Promise<boolean> {
  const b = await cur.bytes(0, 4);
  return b !== null && u32(b, 0) === SIG_LOCAL;
}

// The bytes of an entry that was read and verified before, as a Blob, for
// an upload later on: a stored entry is a slice of the file itself; a
// deflated one is inflated again (and checked again) into a new Blob.
export async function entryBlob(file: Blob, d: EntryData, type = ""): Promise<Blob> {
  if (d.entry.method === 0) return file.slice(d.dataStart, d.dataStart + d.entry.compressedSize, type);
  const parts: Uint8Array[] = [];
  for await (const piece of entryBytes(new BlobCursor(file), d)) parts.push(piece);
  return new Blob(parts as BlobPart[], { type });
}
