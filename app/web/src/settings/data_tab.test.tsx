// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../history/import_vantrel", () => ({ importVantrel: vi.fn() }));
vi.mock("../api/history", () => ({ deleteAllSessions: vi.fn() }));
vi.mock("../api/sessions", () => ({ listSessions: vi.fn(async () => []) }));

import { deleteAllSessions } from "../api/history";
import { BackupError } from "../history/errors";
import { importVantrel, type ImportProgressCallback, type ImportTally } from "../history/import_vantrel";
import { t } from "../i18n";
import { useApp } from "../stores/app";
import { useBulk } from "../stores/bulk";
import { useToast } from "../stores/toast";
import { DataTab } from "./data_tab";
import { outcomeOf, useHistoryImport } from "./history_import";

const runImport = vi.mocked(importVantrel);
const delAll = vi.mocked(deleteAllSessions);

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
