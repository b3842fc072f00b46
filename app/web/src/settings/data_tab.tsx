// The data tab: importing a chat-history export, exporting everything as a
// tessiv archive and restoring one, the automatic backups, and deleting
// every chat. Imports,
// restores and the delete run in the serial queue of bulk operations; while
// one runs (or an import is under way) their buttons are disabled.
import { useEffect, useRef, useState } from "react";
import { deleteAllSessions } from "../api/history";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { useApp } from "../stores/app";
import { reloadSessions } from "../stores/app_actions";
import { exportEverything, loadBackups, runBackupNow, runRestore, useArchive } from "../stores/archive";
import { formatSize } from "../ui/file_labels";
import { enqueueBulk, useBulk } from "../stores/bulk";
import { showToast } from "../stores/toast";
import { ConfirmDialog } from "../ui/confirm";
import { runHistoryImport, useHistoryImport } from "./history_import";
import type { ImportProgress } from "../history/import_vantrel";
import "./data_tab.css";

const ACCEPT = ".zip,application/zip,application/x-zip-compressed";

// Deletes every chat (in the bulk queue), reloads the list and says how it
// went.
export async function deleteAll(): Promise<void> {
  try {
    const r = await enqueueBulk("deleteAll", deleteAllSessions);
    if (r.failed > 0) showToast({ key: "historyDeletePartial", params: { deleted: r.deleted, failed: r.failed }, type: "error" });
    else if (r.deleted === 0) showToast({ key: "historyDeleteNone" });
    else showToast({ key: "historyDeleted", params: { deleted: r.deleted } });
  } catch {
    showToast({ key: "historyDeleteFailed", type: "error" });
  }
  await reloadSessions();
}

function ProgressLine({ p }: { p: ImportProgress | null }) {
  if (!p || p.stage === "reading") {
    const percent = p && p.bytesTotal > 0 ? Math.floor((p.bytesRead / p.bytesTotal) * 100) : 0;
    return (
      <div className="data-progress" role="status">
        <progress max={100} value={percent} aria-label={t("historyImport")} />
        <span>{t("historyImportReading", { percent })}</span>
      </div>
    );
  }
  return (
    <div className="data-progress" role="status">
      <progress max={Math.max(1, p.conversationsTotal)} value={p.conversationsDone} aria-label={t("historyImport")} />
      <span>
        {t("historyImportProgress", { done: p.conversationsDone, total: p.conversationsTotal, images: p.imagesDone, imageTotal: p.imagesTotal })}
      </span>
    </div>
  );
}

function BackupRow() {
  const status = useArchive((s) => s.backups);
  const failure = useArchive((s) => s.backupFailure);
  useEffect(() => {
    void loadBackups();
  }, []);
  const when = (ms: number) => new Date(ms).toLocaleString();
  return (
    <div className="setting-row setting-row-wrap" data-setting="backups">
      <div className="setting-text">
        <div className="setting-label">{t("backups")}</div>
        <div className="setting-desc">{t("backupsDescription", { folder: status?.folder ?? "…" })}</div>
      </div>
      <div className="setting-control">
        <button type="button" className="btn" disabled={!status || status.running} onClick={() => void runBackupNow()}>
          {status?.running ? t("backupRunning") : t("backupNow")}
        </button>
      </div>
      {status && (
        <div className="backup-line" role="status" data-testid="backup-last">
          {status.last ? t("backupLast", { time: when(status.last.at), size: formatSize(status.last.size) }) : t("backupNone")}
        </div>
      )}
      {status?.error && (
        <div className="backup-line backup-line-error" role="alert">
          {t("backupFailed", { time: when(status.error.at), message: status.error.message })}
        </div>
      )}
      {!status?.error && failure && (
        <div className="backup-line backup-line-error" role="alert">
          {failure}
        </div>
      )}
    </div>
  );
}

function ExportRow() {
  const exporting = useArchive((s) => s.exporting);
  const failed = useArchive((s) => s.exportFailed);
  return (
    <div className="setting-row setting-row-wrap" data-setting="export-all">
      <div className="setting-text">
        <div className="setting-label">{t("exportEverything")}</div>
        <div className="setting-desc">{t("exportEverythingDescription")}</div>
      </div>
      <div className="setting-control">
        <button type="button" className="btn" disabled={exporting !== null} onClick={exportEverything}>
          {t("exportEverythingButton")}
        </button>
      </div>
      {exporting && (
        <div className="data-progress" role="status">
          <progress max={Math.max(1, exporting.total)} value={exporting.done} aria-label={t("exportEverything")} />
          <span>{t("exportEverythingProgress", { done: exporting.done, total: exporting.total })}</span>
        </div>
      )}
      {!exporting && failed && (
        <div className="data-outcome data-outcome-error" role="alert">
          {t("exportEverythingFailed")}
        </div>
      )}
    </div>
  );
}

function RestoreRow({ busy }: { busy: boolean }) {
  const restoring = useArchive((s) => s.restoring);
  const outcome = useArchive((s) => s.restoreOutcome);
  const picker = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<File | null>(null);
  return (
    <div className="setting-row setting-row-wrap" data-setting="restore-archive">
      <div className="setting-text">
        <div className="setting-label">{t("restoreArchive")}</div>
        <div className="setting-desc">{t("restoreArchiveDescription")}</div>
      </div>
      <div className="setting-control">
        <button type="button" className="btn" disabled={busy} onClick={() => picker.current?.click()}>
          {t("restoreArchiveButton")}
        </button>
        <input
          ref={picker}
          type="file"
          accept={ACCEPT}
          hidden
          data-testid="restore-archive-file"
          onChange={(e) => {
            const f = e.target.files?.[0] ?? null;
            e.target.value = "";
            if (f) setChosen(f);
          }}
        />
      </div>
      {restoring && (
        <div className="data-progress" role="status">
          <progress max={Math.max(1, restoring.total)} value={restoring.done} aria-label={t("restoreArchive")} />
          <span>{t("restoreArchiveProgress", { done: restoring.done, total: restoring.total })}</span>
        </div>
      )}
      {!restoring && outcome && (
        <div className={"data-outcome" + (outcome.error ? " data-outcome-error" : "")} role={outcome.error ? "alert" : "status"}>
          {t(outcome.key, outcome.params)}
        </div>
      )}
      <ConfirmDialog
        open={chosen !== null}
        title={t("restoreArchiveConfirmTitle")}
        description={t("restoreArchiveConfirmDescription")}
        confirmLabel={t("restoreArchiveConfirm")}
        onClose={() => setChosen(null)}
        onConfirm={() => {
          const f = chosen;
          setChosen(null);
          if (f) void runRestore(f);
        }}
      />
    </div>
  );
}

export function DataTab() {
  useLocale();
  const importing = useApp((s) => s.importingHistory);
  const busy = useBulk((s) => s.running !== null || s.queued > 0) || importing;
  // A restore sets the same application flag; its progress is its own row's.
  const restoring = useBulk((s) => s.running === "restore");
  const progress = useHistoryImport((s) => s.progress);
  const outcome = useHistoryImport((s) => s.outcome);
  const picker = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<File | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);

  return (
    <div className="settings-section">
      <div className="setting-row setting-row-wrap" data-setting="history-import">
        <div className="setting-text">
          <div className="setting-label">{t("historyImport")}</div>
          <div className="setting-desc">{t("historyImportDescription")}</div>
        </div>
        <div className="setting-control">
          <button type="button" className="btn" disabled={busy} onClick={() => picker.current?.click()}>
            {t("historyImportButton")}
          </button>
          <input
            ref={picker}
            type="file"
            accept={ACCEPT}
            hidden
            data-testid="history-import-file"
            onChange={(e) => {
              const f = e.target.files?.[0] ?? null;
              e.target.value = "";
              if (f) setChosen(f);
            }}
          />
        </div>
        {importing && !restoring && <ProgressLine p={progress} />}
        {!importing && outcome && (
          <div className={"data-outcome" + (outcome.error ? " data-outcome-error" : "")} role={outcome.error ? "alert" : "status"}>
            {t(outcome.key, outcome.params)}
          </div>
        )}
      </div>
      <BackupRow />
      <ExportRow />
      <RestoreRow busy={busy} />
      <div className="setting-row" data-setting="delete-all">
        <div className="setting-text">
          <div className="setting-label">{t("deleteAllSessions")}</div>
          <div className="setting-desc">{t("deleteAllSessionsDescription")}</div>
        </div>
        <div className="setting-control">
          <button type="button" className="btn btn-danger" disabled={busy} onClick={() => setConfirmDelete(true)}>
            {t("delete")}
          </button>
        </div>
      </div>
      <ConfirmDialog
        open={chosen !== null}
        title={t("historyImportConfirmTitle")}
        description={t("historyImportConfirmDescription")}
        confirmLabel={t("historyImportConfirm")}
        onClose={() => setChosen(null)}
        onConfirm={() => {
          const f = chosen;
          setChosen(null);
          if (f) void runHistoryImport(f);
        }}
      />
      <ConfirmDialog
        open={confirmDelete}
        title={t("deleteAllSessionsModalTitle")}
        description={t("deleteAllSessionsModalDescription")}
        confirmLabel={t("delete")}
        busyLabel={t("historyDeleting")}
        danger
        onClose={() => setConfirmDelete(false)}
        onConfirm={async () => {
          await deleteAll();
          setConfirmDelete(false);
        }}
      />
    </div>
  );
}
