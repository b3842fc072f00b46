// Restoring a tessiv archive (GET /api/export; layout in docs/archive.md):
// manifest.json first, then per session the bytes of its attachments
// (attachments/<id>) followed by sessions/<id>.json, the import document.
// Sessions are taken in archive order: the attachments a session's
// questions name are uploaded, then the document is imported with its
// archive id as `sourceId`, so a session restored before (or still here
// under that id) is not made again. The ids already present are asked for
// once at the start and their attachments are not uploaded.
//
// A damaged archive keeps what came before the damage: without its central
// directory (cut short) the entries are found from the front, and the walk
// stops at the first entry that does not check; the tally names it. Each
// session is one import, which the server stores whole or not at all.
// Attachment bytes are read through once to check them, and taken again
// from the file at upload time (a slice of it: they are stored).
import { uploadAttachment } from "../api/attachments";
import { knownSources } from "../api/exports";
import { importSession, type ImportSessionRequest } from "../api/history";
import { BlobCursor } from "./blob_cursor";
import { BackupError } from "./errors";
import { readJson } from "./read_archive";
import { ArchiveError, entryBlob, readDirectory, scanLocalEntries, startsLikeZip, walkEntries, type EntryData, type OpenEntry, type ZipEntry } from "./zip_reader";

export const ARCHIVE_FORMAT = "tessiv-archive";
export const ARCHIVE_VERSION = 1;

export interface RestoreTally {
  restored: number; // sessions made
  present: number; // sessions that were here already
  failed: number; // sessions the server refused
  damaged: string | null; // the entry where reading stopped, null when none
}

export interface RestoreProgress {
  done: number; // sessions taken so far
  total: number; // sessions the archive lists
}

const SESSION = /^sessions\/([^/]+)\.json$/;
const ATTACHMENT = /^attachments\/([^/]+)$/;

interface DocFile {
  id?: unknown;
  name?: unknown;
  mime?: unknown;
}

function checkManifest(doc: unknown): void {
  const m = doc as { format?: unknown; formatVersion?: unknown } | null;
  if (!m || typeof m !== "object" || m.format !== ARCHIVE_FORMAT) throw new BackupError("backupUnrecognized", "not a tessiv archive");
  if (typeof m.formatVersion === "number" && m.formatVersion > ARCHIVE_VERSION) throw new BackupError("backupNewerVersion");
  if (m.formatVersion !== ARCHIVE_VERSION) throw new BackupError("backupInvalidVersion");
}

// The entries: from the central directory, or, when that cannot be read,
// from the front of the file.
async function entriesOf(cur: BlobCursor): Promise<{ entries: ZipEntry[]; end: number; damaged: string | null }> {
  try {
    const { entries, dirOffset } = await readDirectory(cur);
    return { entries, end: dirOffset, damaged: null };
  } catch (e) {
    if (!(e instanceof ArchiveError)) throw e;
    const scan = await scanLocalEntries(cur);
    return { ...scan, damaged: scan.damaged ?? e.detail };
  }
}

// Uploads the attachments of the archive that the document's questions name
// and points the document's files at the uploaded copies.
async function uploadFiles(file: Blob, doc: ImportSessionRequest, files: Map<string, EntryData>): Promise<void> {
  const uploaded = new Map<string, string>();
  for (const m of doc.messages ?? []) {
    if (m.role !== "user" || !Array.isArray(m.files)) continue;
    for (const f of m.files as DocFile[]) {
      const old = typeof f.id === "string" ? f.id : "";
      const src = files.get(old);
      if (!src) continue;
      let now = uploaded.get(old);
      if (now === undefined) {
        const mime = typeof f.mime === "string" ? f.mime : "";
        const blob = await entryBlob(file, src, mime);
        const name = typeof f.name === "string" && f.name ? f.name : "attachment";
        now = (await uploadAttachment(blob, { name, mime: mime || undefined })).id;
        uploaded.set(old, now);
      }
      f.id = now;
    }
  }
}

export async function restoreArchive(file: Blob, onProgress?: (p: RestoreProgress) => void): Promise<RestoreTally> {
  const cur = new BlobCursor(file);
  if (!(await startsLikeZip(cur))) throw new BackupError("backupUnrecognized");
  const { entries, end, damaged } = await entriesOf(cur);
  if (entries.length === 0 || entries[0].name !== "manifest.json") throw new BackupError("backupUnrecognized", "no manifest");

  const ids: string[] = [];
  for (const e of entries) {
    const m = SESSION.exec(e.name);
    if (m) ids.push(m[1]);
  }
  const present = await knownSources(ids);
  const tally: RestoreTally = { restored: 0, present: 0, failed: 0, damaged };
  const progress: RestoreProgress = { done: 0, total: ids.length };
  onProgress?.({ ...progress });

  let pending = new Map<string, EntryData>(); // attachment id -> its checked entry
  let taken = -1; // index of the last entry read to its end
  const take = async (e: OpenEntry): Promise<void> => {
    if (e.entry.dir) return;
    if (e.entry.name === "manifest.json") {
      checkManifest(await readJson(e));
      return;
    }
    const att = ATTACHMENT.exec(e.entry.name);
    if (att) {
      for await (const piece of e.bytes()) void piece; // checked now, uploaded from the file later
      pending.set(att[1], { entry: e.entry, dataStart: e.dataStart });
      return;
    }
    const ses = SESSION.exec(e.entry.name);
    if (!ses) return;
    const source = ses[1];
    const doc = (await readJson(e)) as ImportSessionRequest;
    const files = pending;
    pending = new Map();
    progress.done++;
    if (present.has(source)) {
      tally.present++;
    } else {
      try {
        await uploadFiles(file, doc, files);
        doc.sourceId = source;
        const res = await importSession(doc);
        if (res.existing) tally.present++;
        else tally.restored++;
      } catch (err) {
        if (err instanceof ArchiveError) throw err;
        tally.failed++;
      }
    }
    onProgress?.({ ...progress });
  };
  try {
    for await (const e of walkEntries(cur, entries, end)) {
      await take(e);
      taken = entries.indexOf(e.entry);
    }
  } catch (err) {
    if (!(err instanceof ArchiveError) && !(err instanceof BackupError) && !(err instanceof RangeError)) throw err;
    if (err instanceof BackupError && err.key !== "backupInvalidJson") throw err;
    // The entry being read when it failed: the one after the last taken,
    // or that one itself when its data descriptor did not check (which is
    // read once the walk moves on).
    const descriptor = err instanceof ArchiveError && err.detail === "data descriptor differs";
    const at = entries[Math.max(0, descriptor ? taken : taken + 1)];
    tally.damaged = at ? at.name : "archive";
  }
  return tally;
}
