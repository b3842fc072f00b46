// Reading a chat-history export: the container (zip_reader.ts), the order
// and names of its entries, the manifest, the index and every conversation.
// The result holds the converted conversations and, for every image, where
// its bytes lie in the file; image bytes are read (and checked) here but not
// kept, so memory stays bounded by the largest conversation document.
import { BlobCursor } from "./blob_cursor";
import { has, isConversationId, isNat, isObj, isStrOrNull, isTimestamp } from "./checks";
import { convertConversation, type Conversation } from "./conversation";
import { BackupError, incomplete } from "./errors";
import { ArchiveError, readDirectory, startsLikeZip, walkEntries, type EntryData, type OpenEntry } from "./zip_reader";

// The largest JSON document read (declared size); larger ones fail the
// archive before a byte of them is read.
export const MAX_JSON_BYTES = 256 * 1024 * 1024;

export interface ArchiveContents {
  conversations: Conversation[]; // in archive order
  images: Map<string, EntryData>; // file id -> the entry holding its bytes
  bytes: number; // size of the archive
}

// Progress of the reading stage: bytes of the file passed so far.
export type ReadProgress = (bytesRead: number, total: number) => void;

const PREFIX = "chat_sessions/";

type Entry = { kind: "manifest" | "user" | "index" } | { kind: "conversation"; id: string } | { kind: "files"; id: string };

// What an entry name stands for, or null for any other entry.
export function classify(name: string): Entry | null {
  if (name === "manifest.json") return { kind: "manifest" };
  if (name === "user.json") return { kind: "user" };
  if (name === "chat_session_index.json") return { kind: "index" };
  if (!name.startsWith(PREFIX)) return null;
  const rest = name.slice(PREFIX.length);
  const slash = rest.indexOf("/");
  if (slash < 0) {
    if (!rest.endsWith(".json")) return null;
    const id = rest.slice(0, -".json".length);
    return isConversationId(id) ? { kind: "conversation", id } : null;
  }
  const folder = rest.slice(0, slash);
  if (!folder.endsWith("_files") || slash === rest.length - 1) return null;
  const id = folder.slice(0, -"_files".length);
  return isConversationId(id) ? { kind: "files", id } : null;
}

// Reads a JSON entry whole (at most MAX_JSON_BYTES declared) and parses
// it; text that does not decode or parse is "backupInvalidJson". The bytes
// are decoded piece by piece, so only the text is held while it is parsed.
export async function readJson(e: OpenEntry): Promise<unknown> {
  if (e.entry.size > MAX_JSON_BYTES) incomplete(`${e.entry.name} is too large`);
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const parts: string[] = [];
  let bad = false;
  for await (const piece of e.bytes()) {
    if (bad) continue;
    try {
      parts.push(decoder.decode(piece, { stream: true }));
    } catch {
      bad = true;
    }
  }
  try {
    if (!bad) parts.push(decoder.decode());
  } catch {
    bad = true;
  }
  if (bad) throw new BackupError("backupInvalidJson", `${e.entry.name} is not UTF-8`);
  try {
    return JSON.parse(parts.join(""));
  } catch {
    throw new BackupError("backupInvalidJson", `${e.entry.name} is not JSON`);
  }
}

function checkManifest(doc: unknown): void {
  const v = isObj(doc) ? doc.export_format_version : undefined;
  if (typeof v === "number" && v > 3) throw new BackupError("backupNewerVersion");
  if (v !== 3) throw new BackupError("backupInvalidVersion");
}

function checkIndex(doc: unknown, read: Set<string>): void {
  if (!Array.isArray(doc)) incomplete("index is not an array");
  const ids = new Set<string>();
  for (const item of doc) {
    const ok =
      isObj(item) &&
      isConversationId(item.id) &&
      has(item, "title") &&
      isStrOrNull(item.title) &&
      isNat(item.message_count) &&
      isTimestamp(item.inserted_at) &&
      isTimestamp(item.updated_at);
    if (!ok) incomplete("bad index entry");
    const id = (item.id as string).normalize("NFC");
    if (ids.has(id)) incomplete(`index lists ${id} twice`);
    if (!read.has(id)) incomplete(`index lists ${id}, which has no file`);
    ids.add(id);
  }
  if (ids.size !== read.size) incomplete("index misses a conversation");
}

// Reads and checks the whole archive. Every failure is a BackupError; a
// fault of the container itself is "backupIncomplete".
export async function readArchive(file: Blob, onProgress?: ReadProgress): Promise<ArchiveContents> {
  try {
    return await readLayout(file, onProgress);
  } catch (e) {
    if (e instanceof ArchiveError) throw new BackupError("backupIncomplete", e.detail);
    if (e instanceof RangeError) throw new BackupError("backupIncomplete", e.message);
    throw e;
  }
}

async function readLayout(file: Blob, onProgress?: ReadProgress): Promise<ArchiveContents> {
  const cur = new BlobCursor(file);
  if (!(await startsLikeZip(cur))) throw new BackupError("backupUnrecognized");
  const { entries, dirOffset } = await readDirectory(cur);
  if (!entries.some((e) => !e.dir)) throw new BackupError("backupUnrecognized", "no entries");

  const conversations: Conversation[] = [];
  const read = new Set<string>();
  const claims = new Map<string, string>(); // image export path -> file id
  const images = new Map<string, EntryData>();
  let phase: "start" | "manifest" | "conversations" | "indexed" = "start";
  let last = "";

  for await (const e of walkEntries(cur, entries, dirOffset)) {
    onProgress?.(e.dataStart + e.entry.compressedSize, file.size);
    if (e.entry.dir) continue;
    const what = classify(e.entry.name);
    if (phase === "start") {
      if (what?.kind !== "manifest") throw new BackupError("backupUnrecognized", "first entry is not the manifest");
      checkManifest(await readJson(e));
      phase = "manifest";
      continue;
    }
    if (!what) incomplete(`unexpected entry ${e.entry.name}`);
    switch (what.kind) {
      case "user":
        if (phase !== "manifest") incomplete("user.json out of order");
        await readJson(e);
        phase = "conversations";
        break;
      case "conversation": {
        if (phase === "indexed") incomplete(`${e.entry.name} after the index`);
        phase = "conversations";
        if (read.has(what.id)) incomplete(`conversation ${what.id} repeated`);
        const conv = convertConversation(await readJson(e), what.id, claims);
        read.add(what.id);
        conversations.push(conv);
        last = what.id;
        break;
      }
      case "files": {
        if (phase === "indexed" ? !read.has(what.id) : what.id !== last) incomplete(`${e.entry.name} out of order`);
        const fileId = claims.get(e.entry.name);
        if (fileId !== undefined && !images.has(fileId)) {
          // Read through here (so its size and checksum are checked before
          // anything is imported); the bytes are taken again at upload time.
          for await (const piece of e.bytes()) void piece;
          images.set(fileId, { entry: e.entry, dataStart: e.dataStart });
        }
        break;
      }
      case "index":
        if (phase === "indexed") incomplete("second index");
        checkIndex(await readJson(e), read);
        phase = "indexed";
        break;
      case "manifest":
        incomplete("second manifest");
    }
  }
  if (phase !== "indexed") incomplete("no index");
  return { conversations, images, bytes: file.size };
}
