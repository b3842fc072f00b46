// Upload of an attachment to the local server: POST /api/attachments as a
// multipart form whose part "file" carries the bytes and the file name
// (and the media type when the caller gives one), plus the optional field
// "sessionId". Abortable through the signal; errors are ApiError values of
// the request function (an abort rejects with the signal's AbortError).
import { request } from "./request";
import type { AttachmentRef } from "./types";

export interface UploadedAttachment extends AttachmentRef {
  id: string;
}

export interface UploadOptions {
  name: string;
  mime?: string; // media type of the part; the blob's own type when absent
  sessionId?: string;
  signal?: AbortSignal;
}

export function attachmentForm(file: Blob, opts: UploadOptions): FormData {
  const form = new FormData();
  if (opts.sessionId) form.append("sessionId", opts.sessionId);
  const blob = opts.mime && opts.mime !== file.type ? new Blob([file], { type: opts.mime }) : file;
  form.append("file", blob, opts.name);
  return form;
}

export function uploadAttachment(file: Blob, opts: UploadOptions): Promise<UploadedAttachment> {
  return request<UploadedAttachment>("POST", "/api/attachments", {
    body: attachmentForm(file, opts),
    signal: opts.signal,
  });
}

// Address of an attachment's bytes (for previews and links).
export function attachmentUrl(id: string): string {
  return `/api/attachments/${encodeURIComponent(id)}`;
}
