// Taking data out: one conversation as a file (GET
// /api/sessions/{id}/export), the whole history as a ZIP archive (GET
// /api/export, fetched by the browser's own download so it goes to disk as
// it comes), and which archive sessions are already here (POST
// /api/sessions/import/known).
import { answerOf, fetchOrNetworkError, NetworkError, request, requestLanguage } from "./request";

export type ExportFormat = "markdown" | "json";

export interface ExportedFile {
  blob: Blob;
  name: string;
}

// The file name of a Content-Disposition value: filename* (UTF-8) when
// present, else filename, else `fallback`.
export function dispositionName(value: string | null, fallback: string): string {
  if (!value) return fallback;
  const star = /filename\*=UTF-8''([^;]+)/i.exec(value);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      // fall through to the plain name
    }
  }
  const plain = /filename="([^"]*)"/i.exec(value);
  return plain?.[1] || fallback;
}

export async function exportSession(id: string, format: ExportFormat, allVersions = false): Promise<ExportedFile> {
  const q = `format=${format}` + (allVersions ? "&versions=all" : "");
  const res = await fetchOrNetworkError(`/api/sessions/${encodeURIComponent(id)}/export?${q}`, {
    headers: { "X-Language": requestLanguage() },
    credentials: "same-origin",
  });
  if (!res.ok) {
    answerOf(res.status, await res.text()); // throws the envelope's ApiError
  }
  let blob: Blob;
  try {
    blob = await res.blob();
  } catch (e) {
    throw new NetworkError(e);
  }
  const ext = format === "json" ? ".json" : ".md";
  return { blob, name: dispositionName(res.headers.get("Content-Disposition"), "conversation" + ext) };
}

// Where the archive of the whole history is served (a plain GET with the
// session cookie, for a download link).
export const ARCHIVE_PATH = "/api/export";

export async function knownSources(ids: string[]): Promise<Set<string>> {
  const r = await request<{ known: string[] }>("POST", "/api/sessions/import/known", { body: { ids } });
  return new Set(r.known ?? []);
}
