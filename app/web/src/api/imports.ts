// Imports: an import document posted as a new session, and a share link of
// the official chat site taken over as a new local session.
import { request } from "./request";
import type { Session } from "./types";

export interface ImportFile {
  id?: string;
  name: string;
  mime?: string;
  size?: number;
  isImage?: boolean;
}

export interface ImportMessage {
  id: string;
  role: "user" | "assistant";
  content?: string;
  createdAt?: number;
  parentId?: string | null;
  selectedChildId?: string | null;
  files?: ImportFile[];
  blocks?: Record<string, unknown>[];
  status?: string;
  thinking?: boolean;
  search?: boolean;
}

export interface ImportSessionRequest {
  title: string;
  createdAt?: number;
  updatedAt?: number;
  messages: ImportMessage[];
}

export interface ImportSessionResult {
  session: Session;
  synced: boolean;
  warning?: string;
}

export function importSession(doc: ImportSessionRequest, signal?: AbortSignal): Promise<ImportSessionResult> {
  return request<ImportSessionResult>("POST", "/api/sessions/import", { body: doc, signal });
}

export function importShareLink(url: string): Promise<ImportSessionResult> {
  return request<ImportSessionResult>("POST", "/api/official/share/import", { body: { url } });
}
