// Composer store: the drafts (text and attached files per session, and one
// for the new chat), the upload task of every attached file, and the state
// of voice input. Drafts live in memory only and are dropped when empty.
//
// Uploads start as soon as a file is accepted; one queue for the whole page
// runs at most UPLOAD_CONCURRENCY of them at a time, the rest wait in
// order. The File objects stay outside the store, keyed like the cards.
import { create } from "zustand";
import { ApiError } from "../api/request";
import { uploadAttachment, type UploadedAttachment } from "../api/attachments";
import { isImageFile, screenFiles } from "../composer/attach_rules";
import { UploadQueue } from "../composer/upload_queue";
import type { MessageKey } from "../i18n";
import { errorMessage, showToast } from "./toast";

export const NEW_CHAT_DRAFT = "new";
export const UPLOAD_CONCURRENCY = 3;

// The draft key of a session; null is the new chat. Session ids are ULIDs,
// so they never equal NEW_CHAT_DRAFT.
export function draftKey(sessionId: string | null): string {
  return sessionId ?? NEW_CHAT_DRAFT;
}

// "waiting": queued behind other uploads; "uploading": its request runs;
// "done": uploaded, `attachmentId` set; "error": failed, `errorKey` and
// `errorText` say why and `retryable` whether trying again makes sense.
export type UploadStatus = "waiting" | "uploading" | "done" | "error";

export interface DraftFile {
  key: string;
  name: string;
  size: number;
  mime: string;
  isImage: boolean;
  previewUrl?: string; // local object URL of an image
  status: UploadStatus;
  sent?: number; // bytes of the upload sent so far, while uploading
  attachmentId?: string;
  errorKey?: MessageKey;
  errorText?: string;
  retryable?: boolean;
}

export interface Draft {
  text: string;
  files: DraftFile[];
}

// "starting": waiting for the microphone; "recording"; "transcribing": the
// recording is being turned into text.
export type VoicePhase = "idle" | "starting" | "recording" | "transcribing";

export interface VoiceState {
  phase: VoicePhase;
  level: number; // 0..1, loudness of the latest audio
  samples: number; // recorded so far, counted at 16 kHz
}

export interface ComposerState {
  drafts: Record<string, Draft>;
  // Draft keys with a send under way (the new chat's key, then the key of
  // the session created for it): one send per draft at a time.
  sending: Record<string, true>;
  voice: VoiceState;
}

const IDLE_VOICE: VoiceState = { phase: "idle", level: 0, samples: 0 };

export const useComposer = create<ComposerState>(() => ({ drafts: {}, sending: {}, voice: IDLE_VOICE }));

const EMPTY_DRAFT: Draft = { text: "", files: [] };

export function getDraft(key: string): Draft {
  return useComposer.getState().drafts[key] ?? EMPTY_DRAFT;
}

function isEmpty(d: Draft): boolean {
  return d.text === "" && d.files.length === 0;
}

// Replaces a draft through `fn`; an empty result removes it.
function updateDraft(key: string, fn: (d: Draft) => Draft): void {
  useComposer.setState((s) => {
    const next = fn(s.drafts[key] ?? EMPTY_DRAFT);
    const drafts = { ...s.drafts };
    if (isEmpty(next)) delete drafts[key];
    else drafts[key] = next;
    return { drafts };
  });
}

function updateFile(fileKey: string, patch: Partial<DraftFile>): void {
  const owner = sources.get(fileKey);
  if (!owner) return;
  updateDraft(owner.draft, (d) => ({
    ...d,
    files: d.files.map((f) => (f.key === fileKey ? { ...f, ...patch } : f)),
  }));
}

export function setDraftText(key: string, text: string): void {
  updateDraft(key, (d) => ({ ...d, text }));
}

// ---- uploads ----

interface Source {
  draft: string;
  file: File;
  sessionId?: string;
}

// The files behind the cards, by card key.
const sources = new Map<string, Source>();
let nextFileKey = 0;

function uploadErrorOf(err: unknown): Pick<DraftFile, "errorKey" | "errorText" | "retryable"> {
  if (err instanceof ApiError) {
    // The server refused this file for what it is; sending it again changes nothing.
    const permanent = err.status >= 400 && err.status < 500 && err.status !== 408 && err.status !== 429;
    return { errorKey: "uploadFileStatusFailed", errorText: err.message, retryable: !permanent };
  }
  return { errorKey: "uploadFileStatusFailed", errorText: errorMessage(err), retryable: true };
}

const queue = new UploadQueue<string, UploadedAttachment>(
  UPLOAD_CONCURRENCY,
  (fileKey, signal) => {
    const src = sources.get(fileKey);
    if (!src) return Promise.reject(new Error("file removed"));
    let shown = 0;
    return uploadAttachment(src.file, {
      name: src.file.name,
      sessionId: src.sessionId,
      signal,
      // The card is drawn again for each whole per cent, not for every
      // piece the browser reports.
      onProgress: (sent, total) => {
        if (signal.aborted || (sent - shown) * 100 < total) return;
        shown = sent;
        updateFile(fileKey, { sent: Math.min(sent, src.file.size) });
      },
    });
  },
  {
    onStart: (fileKey) => updateFile(fileKey, { status: "uploading", sent: 0 }),
    onDone: (fileKey, att) =>
      updateFile(fileKey, {
        status: "done",
        sent: undefined,
        attachmentId: att.id,
        mime: att.mime || sources.get(fileKey)?.file.type || "",
        errorKey: undefined,
        errorText: undefined,
      }),
    onError: (fileKey, err) => updateFile(fileKey, { status: "error", sent: undefined, ...uploadErrorOf(err) }),
  },
);

function previewOf(file: File, image: boolean): string | undefined {
  if (!image || typeof URL === "undefined" || typeof URL.createObjectURL !== "function") return undefined;
  try {
    return URL.createObjectURL(file);
  } catch {
    return undefined;
  }
}

function releasePreview(f: DraftFile): void {
  if (f.previewUrl && typeof URL.revokeObjectURL === "function") URL.revokeObjectURL(f.previewUrl);
}

// Offers files to a draft: refusals become a toast (the first one), the
// accepted files get cards and start uploading. `sessionId` is passed to
// the server with each upload when the draft belongs to a session.
// Returns the number of files accepted.
export function attachFiles(key: string, files: readonly File[], sessionId?: string | null): number {
  const { accepted, refusals } = screenFiles(getDraft(key).files.length, files);
  if (refusals.length > 0) showToast({ key: refusals[0].key, params: refusals[0].params, type: "error" });
  if (accepted.length === 0) return 0;
  const cards: DraftFile[] = accepted.map((file) => {
    const fileKey = `f${++nextFileKey}`;
    sources.set(fileKey, { draft: key, file, sessionId: sessionId ?? undefined });
    const image = isImageFile(file.name, file.type);
    return {
      key: fileKey,
      name: file.name,
      size: file.size,
      mime: file.type,
      isImage: image,
      previewUrl: previewOf(file, image),
      status: "waiting",
    };
  });
  updateDraft(key, (d) => ({ ...d, files: [...d.files, ...cards] }));
  for (const c of cards) queue.add(c.key, c.key);
  return cards.length;
}

// Removes a file from its draft, aborting its upload.
export function removeFile(fileKey: string): void {
  const src = sources.get(fileKey);
  if (!src) return;
  queue.cancel(fileKey);
  updateDraft(src.draft, (d) => {
    const f = d.files.find((x) => x.key === fileKey);
    if (f) releasePreview(f);
    return { ...d, files: d.files.filter((x) => x.key !== fileKey) };
  });
  sources.delete(fileKey);
}

// Uploads a failed file again.
export function retryUpload(fileKey: string): void {
  if (!sources.has(fileKey)) return;
  updateFile(fileKey, { status: "waiting", errorKey: undefined, errorText: undefined, retryable: undefined });
  queue.add(fileKey, fileKey);
}

// Drops a draft with its files (after a send, or when the user empties it).
export function clearDraft(key: string): void {
  const d = getDraft(key);
  for (const f of d.files) {
    queue.cancel(f.key);
    releasePreview(f);
    sources.delete(f.key);
  }
  updateDraft(key, () => EMPTY_DRAFT);
}

// What a send took from a draft: the text as it was and the files' keys.
export interface SentPart {
  text: string;
  fileKeys: string[];
}

// Removes from a draft only what was sent: the files sent (their uploads
// are finished) and the text when it is still the one sent, or what was
// sent at its start when the user typed on after it. Text typed and files
// added while the send was under way stay.
export function clearSent(key: string, sent: SentPart): void {
  const d = getDraft(key);
  const gone = new Set(sent.fileKeys);
  for (const f of d.files) {
    if (!gone.has(f.key)) continue;
    releasePreview(f);
    sources.delete(f.key);
  }
  updateDraft(key, (cur) => {
    let text = cur.text;
    if (text === sent.text) text = "";
    else if (sent.text !== "" && text.startsWith(sent.text)) text = text.slice(sent.text.length).trimStart();
    return { text, files: cur.files.filter((f) => !gone.has(f.key)) };
  });
}

export function setSending(key: string, on: boolean): void {
  useComposer.setState((s) => {
    if (!!s.sending[key] === on) return s;
    const sending = { ...s.sending };
    if (on) sending[key] = true;
    else delete sending[key];
    return { sending };
  });
}

export function isSending(key: string): boolean {
  return !!useComposer.getState().sending[key];
}

// Moves a draft to another key (the new chat's draft to the session that
// was created for it when sending failed), joining it with what is there.
export function moveDraft(from: string, to: string): void {
  if (from === to) return;
  const d = getDraft(from);
  if (isEmpty(d)) return;
  for (const f of d.files) {
    const src = sources.get(f.key);
    if (src) src.draft = to;
  }
  useComposer.setState((s) => {
    const drafts = { ...s.drafts };
    delete drafts[from];
    const there = drafts[to] ?? EMPTY_DRAFT;
    drafts[to] = { text: there.text || d.text, files: [...there.files, ...d.files] };
    return { drafts };
  });
}

// True when every file of the draft is uploaded.
export function allUploaded(d: Draft): boolean {
  return d.files.every((f) => f.status === "done" && !!f.attachmentId);
}

// ---- voice ----

export function setVoice(patch: Partial<VoiceState>): void {
  useComposer.setState((s) => ({ voice: { ...s.voice, ...patch } }));
}

export function resetVoice(): void {
  useComposer.setState({ voice: IDLE_VOICE });
}
