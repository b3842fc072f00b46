// Taking over a share link of the official chat site as a new local session
// (the import document itself is posted by history.ts).
import type { ImportSessionResult } from "./history";
import { request } from "./request";

export function importShareLink(url: string): Promise<ImportSessionResult> {
  return request<ImportSessionResult>("POST", "/api/official/share/import", { body: { url } });
}
