// Upload of an attachment to the local server: POST /api/attachments as a
// multipart form whose part "file" carries the bytes and the file name
// (and the media type when the caller gives one), plus the optional field
// "sessionId". Abortable through the signal; errors are ApiError values of
// the request function (an abort rejects with the signal's AbortError).
// With `onProgress` the bytes sent so far are reported as they go (the
// browser's fetch cannot tell; the upload then runs as an XMLHttpRequest).
import { answerOf, NetworkError, request, requestLanguage } from "./request";
import type { AttachmentRef } from "./types";

export interface UploadedAttachment extends AttachmentRef {
  id: string;
}

export interface UploadOptions {
  name: string;
  mime?: string; // media type of the part; the blob's own type when absent
  sessionId?: string;
  signal?: AbortSignal;
  onProgress?: (sent: number, total: number) => void;
}

export function attachmentForm(file: Blob, opts: UploadOptions): FormData {
  const form = new FormData();
  if (opts.sessionId) form.append("sessionId", opts.sessionId);
  const blob = opts.mime && opts.mime !== file.type ? new Blob([file], { type: opts.mime }) : file;
  form.append("file", blob, opts.name);
  return form;
}

export function uploadAttachment(file: Blob, opts: UploadOptions): Promise<UploadedAttachment> {
  if (opts.onProgress && typeof XMLHttpRequest !== "undefined") return uploadWithProgress(file, opts, opts.onProgress);
  return request<UploadedAttachment>("POST", "/api/attachments", {
    body: attachmentForm(file, opts),
    signal: opts.signal,
  });
}

function abortError(): Error {
  return new DOMException("The upload was aborted.", "AbortError");
}

// The same request as `request` makes (cookies, X-Language, the error
// envelope), sent as an XMLHttpRequest so that its upload reports progress.
function uploadWithProgress(file: Blob, opts: UploadOptions, onProgress: (sent: number, total: number) => void): Promise<UploadedAttachment> {
  return new Promise((resolve, reject) => {
    if (opts.signal?.aborted) {
      reject(abortError());
      return;
    }
    const xhr = new XMLHttpRequest();
    const onAbort = () => xhr.abort();
    const done = () => opts.signal?.removeEventListener("abort", onAbort);
    xhr.open("POST", "/api/attachments");
    xhr.setRequestHeader("X-Language", requestLanguage());
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded, e.total);
    };
    xhr.onload = () => {
      done();
      try {
        resolve(answerOf<UploadedAttachment>(xhr.status, xhr.responseText));
      } catch (e) {
        reject(e);
      }
    };
    xhr.onerror = () => {
      done();
      reject(new NetworkError(new Error("upload failed")));
    };
    xhr.onabort = () => {
      done();
      reject(abortError());
    };
    opts.signal?.addEventListener("abort", onAbort);
    xhr.send(attachmentForm(file, opts));
  });
}

// Address of an attachment's bytes (for previews and links).
export function attachmentUrl(id: string): string {
  return `/api/attachments/${encodeURIComponent(id)}`;
}
