// What the client does with each event of the feed. Reloads are coalesced
// per target ("sessions", "session:" + id), 250 ms after the last request;
// streaming events change only the cached copy of the session.

import type { FeedEvent } from "../api/types";
import { t } from "../i18n";
import { useApp } from "../stores/app";
import { forgetSession, reloadSessions } from "../stores/app_actions";
import { backupStatus, exportProgress } from "../stores/archive";
import { searchIndexingProgress } from "../stores/search";
import { applyBlockChange, forgetLiveAnswers, noteTurnFailed, openSession, turnEnded, turnStarted } from "../stores/session_cache";
import { showToast } from "../stores/toast";
import { createCoalescer } from "./coalesce";

export const RELOAD_DELAY_MS = 250;

const reloads = createCoalescer(RELOAD_DELAY_MS, (target) => {
  if (target === "sessions") void reloadSessions();
  else if (target.startsWith("session:")) void openSession(target.slice(8));
});

function reloadList(): void {
  reloads.request("sessions");
}

function reloadSession(id: string): void {
  reloads.request("session:" + id);
}

function isCached(id: string): boolean {
  return useApp.getState().sessionCache[id] !== undefined;
}

let hellos = 0;

// For tests: forget earlier connections.
export function resetFeedState(): void {
  hellos = 0;
}

export function handleFeedEvent(e: FeedEvent): void {
  const open = useApp.getState().activeId;
  switch (e.type) {
    case "hello": {
      hellos++;
      if (hellos === 1) return;
      // A reconnection: events may have been lost, so reload now: the list,
      // the open session and every kept session that was streaming.
      forgetLiveAnswers();
      reloads.cancel("sessions");
      void reloadSessions();
      const state = useApp.getState();
      const targets = new Set(Object.keys(state.streaming).filter(isCached));
      if (open !== null) targets.add(open);
      for (const id of targets) {
        reloads.cancel("session:" + id);
        void openSession(id);
      }
      return;
    }
    case "turn_started":
      turnStarted(e.sessionId, e.turnId);
      return;
    case "block_start":
    case "delta":
    case "signature":
    case "citation":
      applyBlockChange(e.sessionId, e.turnId, e);
      return;
    case "turn_finished":
      turnEnded(e.sessionId, e.turnId, e.answer);
      if (isCached(e.sessionId) || open === e.sessionId) reloadSession(e.sessionId);
      reloadList();
      return;
    case "turn_preempted":
      turnEnded(e.sessionId, e.turnId);
      showToast({ text: t("sessionTurnPreempted") });
      if (isCached(e.sessionId) || open === e.sessionId) reloadSession(e.sessionId);
      return;
    case "error":
      if (e.turnId) noteTurnFailed(e.turnId);
      showToast({ text: e.message || t("sessionGenerateFailed"), type: "error" });
      return;
    case "session_updated":
    case "remote_changed":
    case "sessions_changed":
      reloadList();
      if (open !== null && (!e.sessionId || e.sessionId === open)) reloadSession(open);
      return;
    case "session_deleted":
      reloadList();
      forgetSession(e.sessionId);
      return;
    case "session_created":
      reloadList();
      return;
    case "search_indexing":
      if (typeof e.done === "number" && typeof e.total === "number") searchIndexingProgress(e.done, e.total);
      return;
    case "backup_status":
      if (e.status && typeof e.status === "object") backupStatus(e.status);
      return;
    case "export_progress":
      if (typeof e.done === "number" && typeof e.total === "number") {
        exportProgress(e.done, e.total, e.finished ? "finished" : e.failed ? "failed" : null);
      }
      return;
    default:
      return;
  }
}
