// Calls of the data tab: importing one conversation as a new session
// (POST /api/sessions/import) and deleting every session (DELETE
// /api/sessions).
import { request } from "./request";
import type { Block, Session } from "./types";

export interface ImportFile {
  id: string; // attachment id, or "" when the bytes are not available
  name: string;
  mime: string;
  size: number;
  isImage: boolean;
}

export type ImportMessage =
  | {
      id: string;
      role: "user";
      content: string;
      createdAt: number;
      parentId: string | null;
      selectedChildId: string | null;
      files: ImportFile[];
    }
  | {
      id: string;
      role: "assistant";
      createdAt: number;
      parentId: string | null;
      selectedChildId: string | null;
      blocks: Block[];
      status: string;
      thinking: boolean;
      search: boolean;
    };

export interface ImportSessionRequest {
  sourceId?: string; // the session's id where it was exported: imported once
  title: string;
  createdAt: number;
  updatedAt: number;
  messages: ImportMessage[];
}

export interface ImportSessionResult {
  session: Session;
  synced: boolean;
  existing?: boolean; // the sourceId named a session here: nothing made
  warning?: string;
}

export function importSession(doc: ImportSessionRequest): Promise<ImportSessionResult> {
  return request<ImportSessionResult>("POST", "/api/sessions/import", { body: doc });
}

export interface DeleteAllResult {
  deleted: number;
  skipped: number;
  failed: number;
}

export function deleteAllSessions(): Promise<DeleteAllResult> {
  return request<DeleteAllResult>("DELETE", "/api/sessions");
}
