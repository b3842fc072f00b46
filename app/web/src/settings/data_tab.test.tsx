// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../history/import_vantrel", () => ({ importVantrel: vi.fn() }));
vi.mock("../api/history", () => ({ deleteAllSessions: vi.fn() }));
vi.mock("../api/sessions", () => ({ listSessions: vi.fn(async () => []) }));
vi.mock("../history/restore_archive", () => ({ restoreArchive: vi.fn() }));
vi.mock("../api/backups", () => ({ getBackups: vi.fn(), backUpNow: vi.fn() }));

import { backUpNow, getBackups, type BackupStatus } from "../api/backups";
import { deleteAllSessions } from "../api/history";
import { BackupError } from "../history/errors";
import { importVantrel, type ImportProgressCallback, type ImportTally } from "../history/import_vantrel";
import { restoreArchive, type RestoreProgress, type RestoreTally } from "../history/restore_archive";
import { handleFeedEvent } from "../feed/reactions";
import { restoreOutcomeOf, useArchive } from "../stores/archive";
import { formatSize } from "../ui/file_labels";
import { t } from "../i18n";
import { useApp } from "../stores/app";
import { useBulk } from "../stores/bulk";
import { useToast } from "../stores/toast";
import { DataTab } from "./data_tab";
import { outcomeOf, useHistoryImport } from "./history_import";

const runImport = vi.mocked(importVantrel);
const delAll = vi.mocked(deleteAllSessions);
const runRestore = vi.mocked(restoreArchive);
const loadStatus = vi.mocked(getBackups);
const backUp = vi.mocked(backUpNow);

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  runImport.mockReset();
  delAll.mockReset();
  useApp.setState({ importingHistory: false, sessions: [] });
  useHistoryImport.setState({ progress: null, outcome: null });
  useArchive.setState({ backups: null, backupFailure: null, exporting: null, exportFailed: false, restoring: null, restoreOutcome: null });
  runRestore.mockReset();
  loadStatus.mockReset();
  backUp.mockReset();
  loadStatus.mockReturnValue(new Promise(() => {})); // the row waits for its status unless a test answers
  useToast.setState({ current: null });
});

afterEach(cleanup);

describe("outcome of an import", () => {
  it.each<[string, ImportTally | Error, string, boolean]>([
    ["nothing imported", { imported: 0, failed: 2, warnings: 0 }, t("historyImportFailed"), true],
    ["a reading failure", new BackupError("backupIncomplete"), t("historyImportFailed"), true],
    ["one", { imported: 1, failed: 0, warnings: 0 }, t("historyImportedOne"), false],
    ["several", { imported: 4, failed: 0, warnings: 0 }, t("historyImported", { count: 4 }), false],
    ["some failed", { imported: 3, failed: 1, warnings: 0 }, t("historyImportPartial", { imported: 3, failed: 1, warnings: 0 }), true],
    ["warnings only", { imported: 3, failed: 0, warnings: 2 }, t("historyImportPartial", { imported: 3, failed: 0, warnings: 2 }), false],
  ])("%s", (_name, result, text, error) => {
    const o = outcomeOf(result);
    expect([t(o.key, o.params), o.error]).toEqual([text, error]);
  });
});

function chooseFile(name = "export.zip") {
  const input = screen.getByTestId("history-import-file") as HTMLInputElement;
  fireEvent.change(input, { target: { files: [new File(["PK"], name)] } });
}

describe("data tab", () => {
  it("imports after confirmation, shows progress, blocks sending meanwhile and shows the tally", async () => {
    const done = deferred<ImportTally>();
    let progress!: ImportProgressCallback;
    runImport.mockImplementation((_f, cb) => {
      progress = cb!;
      return done.promise;
    });
    render(<DataTab />);
    chooseFile();
    expect(screen.getByText(t("historyImportConfirmDescription"))).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: t("historyImportConfirm") }));
    });
    expect(runImport).toHaveBeenCalledTimes(1);
    expect(useApp.getState().importingHistory).toBe(true);
    act(() =>
      progress(1, 3, { stage: "importing", bytesRead: 10, bytesTotal: 10, conversationsDone: 1, conversationsTotal: 3, imagesDone: 2, imagesTotal: 5 }),
    );
    expect(screen.getByRole("status").textContent).toContain(t("historyImportProgress", { done: 1, total: 3, images: 2, imageTotal: 5 }));
    for (const name of [t("historyImportButton"), t("delete")]) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    await act(async () => done.resolve({ imported: 2, failed: 1, warnings: 0 }));
    expect(useApp.getState().importingHistory).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe(t("historyImportPartial", { imported: 2, failed: 1, warnings: 0 }));
    expect((screen.getByRole("button", { name: t("delete") }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("cancelling the confirmation imports nothing", () => {
    render(<DataTab />);
    chooseFile();
    fireEvent.click(screen.getByRole("button", { name: t("commonCancel") }));
    expect(runImport).not.toHaveBeenCalled();
  });

  it("shows a reading failure as a failed import", async () => {
    runImport.mockRejectedValue(new BackupError("backupNewerVersion"));
    render(<DataTab />);
    chooseFile();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: t("historyImportConfirm") }));
    });
    expect(screen.getByRole("alert").textContent).toBe(t("historyImportFailed"));
    expect(useApp.getState().importingHistory).toBe(false);
  });

  it.each<[string, () => Promise<unknown>, string, string | undefined]>([
    ["partial", async () => ({ deleted: 2, skipped: 0, failed: 1 }), t("historyDeletePartial", { deleted: 2, failed: 1 }), "error"],
    ["none", async () => ({ deleted: 0, skipped: 0, failed: 0 }), t("historyDeleteNone"), undefined],
    ["all", async () => ({ deleted: 5, skipped: 1, failed: 0 }), t("historyDeleted", { deleted: 5 }), undefined],
    ["error", async () => Promise.reject(new Error("down")), t("historyDeleteFailed"), "error"],
  ])("delete all: %s", async (_name, answer, text, type) => {
    delAll.mockImplementation(answer as typeof deleteAllSessions);
    render(<DataTab />);
    fireEvent.click(screen.getByRole("button", { name: t("delete") }));
    const buttons = screen.getAllByRole("button", { name: t("delete") });
    await act(async () => {
      fireEvent.click(buttons[buttons.length - 1]);
    });
    const toast = useToast.getState().current!;
    expect([t(toast.key!, toast.params), toast.type]).toEqual([text, type]);
  });

  it("runs an import and a delete-all one after the other, never together", async () => {
    const importDone = deferred<ImportTally>();
    runImport.mockReturnValue(importDone.promise);
    delAll.mockResolvedValue({ deleted: 1, skipped: 0, failed: 0 });
    const { runHistoryImport } = await import("./history_import");
    const { deleteAll } = await import("./data_tab");
    const first = runHistoryImport(new File(["PK"], "a.zip"));
    const second = deleteAll();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(useBulk.getState().running).toBe("import");
    expect(delAll).not.toHaveBeenCalled();
    importDone.resolve({ imported: 1, failed: 0, warnings: 0 });
    await first;
    await second;
    expect(delAll).toHaveBeenCalledTimes(1);
    expect(useBulk.getState()).toMatchObject({ running: null, queued: 0 });
  });
});

describe("outcome of a restore", () => {
  const tally = (over: Partial<RestoreTally>): RestoreTally => ({ restored: 3, present: 1, failed: 0, damaged: null, ...over });
  it.each<[string, RestoreTally | Error, string, boolean]>([
    ["all", tally({}), t("restoreDone", { restored: 3, present: 1, failed: 0 }), false],
    ["twice", tally({ restored: 0, present: 4 }), t("restoreDone", { restored: 0, present: 4, failed: 0 }), false],
    ["failed sessions", tally({ failed: 2 }), t("restorePartial", { restored: 3, present: 1, failed: 2 }), true],
    ["damaged", tally({ damaged: "attachments/x" }), t("restoreDamaged", { restored: 3, present: 1, failed: 0, entry: "attachments/x" }), true],
    ["not an archive", new BackupError("backupUnrecognized"), t("restoreFailed"), true],
  ])("%s", (_name, result, text, error) => {
    const o = restoreOutcomeOf(result);
    expect([t(o.key, o.params), o.error]).toEqual([text, error]);
  });
});

describe("export and restore rows", () => {
  it("starts the archive download and follows the server's progress events", () => {
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.getAttribute("href")).toBe("/api/export");
    });
    render(<DataTab />);
    fireEvent.click(screen.getByRole("button", { name: t("exportEverythingButton") }));
    expect(click).toHaveBeenCalledTimes(1);
    act(() => handleFeedEvent({ type: "export_progress", done: 40, total: 100 }));
    expect(screen.getByRole("status").textContent).toBe(t("exportEverythingProgress", { done: 40, total: 100 }));
    expect((screen.getByRole("button", { name: t("exportEverythingButton") }) as HTMLButtonElement).disabled).toBe(true);
    act(() => handleFeedEvent({ type: "export_progress", done: 0, total: 100, failed: true }));
    expect(screen.getByRole("alert").textContent).toBe(t("exportEverythingFailed"));
    click.mockRestore();
  });

  it("restores after confirmation with progress, and shows the tally", async () => {
    const done = deferred<RestoreTally>();
    let progress!: (p: RestoreProgress) => void;
    runRestore.mockImplementation((_f, cb) => {
      progress = cb!;
      return done.promise;
    });
    render(<DataTab />);
    fireEvent.change(screen.getByTestId("restore-archive-file"), { target: { files: [new File(["PK"], "tessiv.zip")] } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: t("restoreArchiveConfirm") }));
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(runRestore).toHaveBeenCalledTimes(1);
    act(() => progress({ done: 2, total: 5 }));
    expect(screen.getByRole("status").textContent).toBe(t("restoreArchiveProgress", { done: 2, total: 5 }));
    expect((screen.getByRole("button", { name: t("historyImportButton") }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => done.resolve({ restored: 5, present: 0, failed: 0, damaged: null }));
    expect(screen.getByRole("status").textContent).toBe(t("restoreDone", { restored: 5, present: 0, failed: 0 }));
    expect(useApp.getState().importingHistory).toBe(false);
  });
});

describe("backup row", () => {
  const status = (over: Partial<BackupStatus>): BackupStatus => ({ folder: "/data/backups", last: null, running: false, error: null, ...over });

  it("shows the folder, the last backup and a failure, and backs up on demand", async () => {
    const failed = status({ last: { name: "b1", at: 1_700_000_000_000, size: 2048, attachments: 0 }, error: { message: "disk full", at: 1_700_000_100_000 } });
    loadStatus.mockResolvedValue(failed);
    const after = deferred<BackupStatus>();
    backUp.mockReturnValue(after.promise);
    render(<DataTab />);
    await act(async () => {});
    expect(screen.getByText(t("backupsDescription", { folder: "/data/backups" }))).toBeTruthy();
    expect(screen.getByTestId("backup-last").textContent).toBe(
      t("backupLast", { time: new Date(1_700_000_000_000).toLocaleString(), size: formatSize(2048) }),
    );
    expect(screen.getByRole("alert").textContent).toContain("disk full");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: t("backupNow") }));
    });
    expect(backUp).toHaveBeenCalledTimes(1);
    expect((screen.getByRole("button", { name: t("backupRunning") }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => after.resolve(status({ last: { name: "b2", at: 1_700_000_200_000, size: 4096, attachments: 1 } })));
    expect(screen.queryByRole("alert")).toBeNull();
    // A later status from the feed replaces it.
    act(() => handleFeedEvent({ type: "backup_status", status: status({ error: { message: "no space", at: 1 } }) }));
    expect(screen.getByRole("alert").textContent).toContain("no space");
  });
});
