// The history importer: reads a chat-history export (read_archive.ts) and
// imports every conversation as a new session, one request per
// conversation after its images were uploaded. Loaded on demand (its own
// chunk, with the decompressor) when an import starts.
//
// A failure of the reading stage throws a BackupError before any request is
// made. After that, a failed upload or import costs only its conversation,
// which is counted under `failed`.
//
// Images are uploaded once per conversation that uses them, so an image
// shared by two conversations becomes two attachments and deleting one
// session never takes the other's image with it. An image larger than the
// server accepts is imported as a file without bytes.
import { uploadAttachment } from "../api/attachments";
import { importSession, type ImportFile, type ImportMessage, type ImportSessionRequest } from "../api/history";
import type { Conversation } from "./conversation";
import { readArchive, type ArchiveContents } from "./read_archive";
import { entryBlob } from "./zip_reader";

export { BackupError, type BackupErrorKey } from "./errors";

// The largest attachment the server stores.
export const MAX_UPLOAD_BYTES = 64 * 1024 * 1024;

export interface ImportTally {
  imported: number;
  failed: number;
  warnings: number;
}

export interface ImportProgress {
  stage: "reading" | "importing";
  bytesRead: number;
  bytesTotal: number;
  conversationsDone: number;
  conversationsTotal: number;
  imagesDone: number;
  imagesTotal: number;
}

// Called with the conversations done and their total after each
// conversation; the third argument carries the whole picture and is also
// sent while the archive is read and after each image.
export type ImportProgressCallback = (done: number, total: number, progress: ImportProgress) => void;

const IMAGE_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  avif: "image/avif",
  tif: "image/tiff",
  tiff: "image/tiff",
};

// The media type of an image by its file name's extension ("" when unknown).
export function imageType(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : (IMAGE_TYPES[name.slice(dot + 1).toLowerCase()] ?? "");
}

// The file ids of a conversation's images that have bytes to upload, in
// the order of their first use.
function uploadsOf(conv: Conversation, archive: ArchiveContents): string[] {
  const ids = new Set<string>();
  for (const m of conv.messages) {
    if (m.role !== "user") continue;
    for (const f of m.files) {
      const src = f.isImage ? archive.images.get(f.fileId) : undefined;
      if (src && src.entry.size <= MAX_UPLOAD_BYTES) ids.add(f.fileId);
    }
  }
  return [...ids];
}

// The import document of a conversation, with the attachments uploaded for
// it (file id -> attachment id and media type).
export function importDocument(conv: Conversation, uploaded: Map<string, { id: string; mime: string }>): ImportSessionRequest {
  const messages: ImportMessage[] = conv.messages.map((m) => {
    const base = { id: m.id, createdAt: m.createdAt, parentId: m.parentId, selectedChildId: m.selectedChildId };
    if (m.role === "assistant") {
      return { ...base, role: "assistant", blocks: m.blocks, status: m.status, thinking: m.thinking, search: m.search };
    }
    const files: ImportFile[] = m.files.map((f) => {
      const up = f.isImage ? uploaded.get(f.fileId) : undefined;
      return up
        ? { id: up.id, name: f.name, mime: up.mime, size: f.size, isImage: f.isImage }
        : { id: "", name: f.name, mime: "", size: f.size, isImage: f.isImage };
    });
    return { ...base, role: "user", content: m.content, files };
  });
  return { title: conv.title, createdAt: conv.createdAt, updatedAt: conv.updatedAt, messages };
}

export async function importVantrel(file: File | Blob, onProgress?: ImportProgressCallback): Promise<ImportTally> {
  const p: ImportProgress = {
    stage: "reading",
    bytesRead: 0,
    bytesTotal: file.size,
    conversationsDone: 0,
    conversationsTotal: 0,
    imagesDone: 0,
    imagesTotal: 0,
  };
  const report = () => onProgress?.(p.conversationsDone, p.conversationsTotal, { ...p });
  let lastReport = 0;
  const archive = await readArchive(file, (bytes) => {
    p.bytesRead = bytes;
    const now = Date.now();
    if (now - lastReport >= 100) {
      lastReport = now;
      report();
    }
  });

  const plans = archive.conversations.map((c) => uploadsOf(c, archive));
  p.stage = "importing";
  p.bytesRead = file.size;
  p.conversationsTotal = archive.conversations.length;
  p.imagesTotal = plans.reduce((n, ids) => n + ids.length, 0);
  report();

  const tally: ImportTally = { imported: 0, failed: 0, warnings: 0 };
  for (let i = 0; i < archive.conversations.length; i++) {
    const conv = archive.conversations[i];
    const uploaded = new Map<string, { id: string; mime: string }>();
    let pendingImages = plans[i].length;
    try {
      for (const fileId of plans[i]) {
        const src = archive.images.get(fileId)!;
        const name = conv.messages.flatMap((m) => (m.role === "user" ? m.files : [])).find((f) => f.fileId === fileId)!.name;
        const type = imageType(name);
        const blob = await entryBlob(file, src, type);
        const att = await uploadAttachment(blob, { name, mime: type || undefined });
        uploaded.set(fileId, { id: att.id, mime: att.mime || type });
        p.imagesDone++;
        pendingImages--;
        report();
      }
      const res = await importSession(importDocument(conv, uploaded));
      tally.imported++;
      if (res?.warning) tally.warnings++;
    } catch {
      tally.failed++;
      p.imagesDone += pendingImages;
    }
    p.conversationsDone++;
    report();
  }
  return tally;
}
