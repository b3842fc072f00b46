// The archive domain of the data tab: the backups' status (loaded when the
// tab opens, updated by "backup_status" events and "Back up now"), the
// export of the whole history (a
// download the browser runs itself; its progress comes from the server's
// "export_progress" events) and the restore of an archive (run in the
// serial queue of bulk operations, with its progress and outcome here so the
// row shows them after the dialog was closed and opened again).
import { create } from "zustand";
import { backUpNow, getBackups, type BackupStatus } from "../api/backups";
import { ARCHIVE_PATH } from "../api/exports";
import type { RestoreProgress, RestoreTally } from "../history/restore_archive";
import type { MessageKey, MessageParams } from "../i18n";
import { savePath } from "../ui/save_file";
import { useApp } from "./app";
import { reloadSessions } from "./app_actions";
import { enqueueBulk } from "./bulk";

export interface ArchiveOutcome {
  key: MessageKey;
  params?: MessageParams;
  error: boolean;
}

interface ArchiveState {
  backups: BackupStatus | null;
  backupFailure: string | null; // a "Back up now" the server refused (e.g. one is running)
  exporting: { done: number; total: number } | null; // while the server writes the archive
  exportFailed: boolean; // the last export broke off
  restoring: RestoreProgress | null;
  restoreOutcome: ArchiveOutcome | null;
}

export const useArchive = create<ArchiveState>(() => ({
  backups: null,
  backupFailure: null,
  exporting: null,
  exportFailed: false,
  restoring: null,
  restoreOutcome: null,
}));

export async function loadBackups(): Promise<void> {
  try {
    useArchive.setState({ backups: await getBackups() });
  } catch {
    // The row stays as it was; the next event or opening of the tab retries.
  }
}

// A "backup_status" event of the feed.
export function backupStatus(status: BackupStatus): void {
  useArchive.setState({ backups: status });
}

export async function runBackupNow(): Promise<void> {
  const cur = useArchive.getState().backups;
  useArchive.setState({ backupFailure: null, backups: cur ? { ...cur, running: true } : cur });
  try {
    useArchive.setState({ backups: await backUpNow() });
  } catch (e) {
    // The failure itself is in the status the server keeps.
    useArchive.setState({ backupFailure: e instanceof Error ? e.message : String(e) });
    await loadBackups();
  }
}

// Starts the download of the whole history.
export function exportEverything(): void {
  useArchive.setState({ exporting: { done: 0, total: 0 }, exportFailed: false });
  savePath(ARCHIVE_PATH);
}

// An "export_progress" event of the feed.
export function exportProgress(done: number, total: number, end: "finished" | "failed" | null): void {
  if (end !== null) useArchive.setState({ exporting: null, exportFailed: end === "failed" });
  else useArchive.setState({ exporting: { done, total } });
}

// The row's message for a finished restore, or a failed one.
export function restoreOutcomeOf(result: RestoreTally | Error): ArchiveOutcome {
  if (result instanceof Error) return { key: "restoreFailed", error: true };
  const params = { restored: result.restored, present: result.present, failed: result.failed };
  if (result.damaged !== null) return { key: "restoreDamaged", params: { ...params, entry: result.damaged }, error: true };
  if (result.failed > 0) return { key: "restorePartial", params, error: true };
  return { key: "restoreDone", params, error: false };
}

export function runRestore(file: File): Promise<ArchiveOutcome> {
  useArchive.setState({ restoreOutcome: null });
  return enqueueBulk("restore", async () => {
    useApp.setState({ importingHistory: true });
    useArchive.setState({ restoring: { done: 0, total: 0 } });
    let outcome: ArchiveOutcome;
    try {
      const { restoreArchive } = await import("../history/restore_archive");
      outcome = restoreOutcomeOf(await restoreArchive(file, (p) => useArchive.setState({ restoring: p })));
    } catch (e) {
      outcome = restoreOutcomeOf(e instanceof Error ? e : new Error(String(e)));
    } finally {
      useApp.setState({ importingHistory: false });
    }
    useArchive.setState({ restoring: null, restoreOutcome: outcome });
    void reloadSessions();
    return outcome;
  });
}
