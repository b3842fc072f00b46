// The automatic backups of the data directory: GET /api/backups (where they
// go, the newest, the last failure) and POST /api/backups (one now).
import { request } from "./request";

export interface BackupStatus {
  folder: string;
  last: { name: string; at: number; size: number; attachments: number } | null;
  running: boolean;
  error: { message: string; at: number } | null;
}

export function getBackups(): Promise<BackupStatus> {
  return request<BackupStatus>("GET", "/api/backups");
}

export function backUpNow(): Promise<BackupStatus> {
  return request<BackupStatus>("POST", "/api/backups", { body: {} });
}
