// Runs an archive import from the data tab: in the serial queue of bulk
// operations, with the application's `importingHistory` flag set for its
// whole length (sending, attaching and voice input wait meanwhile). The
// importer is loaded on first use. Progress and the outcome live in a small
// store, so the row shows them also after the dialog was closed and opened
// again.
import { create } from "zustand";
import type { MessageKey, MessageParams } from "../i18n";
import type { ImportProgress, ImportTally } from "../history/import_vantrel";
import { useApp } from "../stores/app";
import { reloadSessions } from "../stores/app_actions";
import { enqueueBulk } from "../stores/bulk";

export interface Outcome {
  key: MessageKey;
  params?: MessageParams;
  error: boolean;
}

interface HistoryImportState {
  progress: ImportProgress | null; // while an import runs
  outcome: Outcome | null; // of the last import
}

export const useHistoryImport = create<HistoryImportState>(() => ({ progress: null, outcome: null }));

// The row's message for a finished import (a tally) or a failed one (an
// error of the reading stage, or anything else thrown).
export function outcomeOf(result: ImportTally | Error): Outcome {
  if (result instanceof Error || result.imported === 0) return { key: "historyImportFailed", error: true };
  const { imported, failed, warnings } = result;
  if (failed > 0 || warnings > 0) return { key: "historyImportPartial", params: { imported, failed, warnings }, error: failed > 0 };
  if (imported === 1) return { key: "historyImportedOne", error: false };
  return { key: "historyImported", params: { count: imported }, error: false };
}

export function runHistoryImport(file: File): Promise<Outcome> {
  useHistoryImport.setState({ outcome: null });
  return enqueueBulk("import", async () => {
    useApp.setState({ importingHistory: true });
    useHistoryImport.setState({ progress: null });
    let outcome: Outcome;
    try {
      const { importVantrel } = await import("../history/import_vantrel");
      const tally = await importVantrel(file, (_done, _total, p) => useHistoryImport.setState({ progress: p }));
      outcome = outcomeOf(tally);
    } catch (e) {
      outcome = outcomeOf(e instanceof Error ? e : new Error(String(e)));
    } finally {
      useApp.setState({ importingHistory: false });
    }
    useHistoryImport.setState({ progress: null, outcome });
    void reloadSessions();
    return outcome;
  });
}
