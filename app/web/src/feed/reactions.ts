// What the client does with each event of the feed. Reloads are coalesced
// per target ("sessions", "session:" + id), 250 ms after the last request;
// streaming events change only the cached copy of the session.

import type { FeedEvent } from "../api/types";
import { t } from "../i18n";
import { applyBlockStart, applyCitation, applyDelta, applyFinished, applySignature } from "../session/stream";
import { useApp } from "../stores/app";
import {
  forgetSession,
  markStreaming,
  openSession,
  reloadSessions,
  unmarkStreaming,
  updateCachedSession,
} from "../stores/app_actions";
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
      // A reconnection: events may have been lost, so reload now.
      reloads.cancel("sessions");
      void reloadSessions();
      if (open !== null) {
        reloads.cancel("session:" + open);
        void openSession(open);
      }
      return;
    }
    case "turn_started":
      if (!useApp.getState().streaming[e.sessionId]) markStreaming(e.sessionId, e.turnId);
      return;
    case "block_start":
      updateCachedSession(e.sessionId, (s) => applyBlockStart(s, e.turnId, e.index, e.block));
      return;
    case "delta":
      updateCachedSession(e.sessionId, (s) => applyDelta(s, e.turnId, e.index, e.kind, e.text));
      return;
    case "signature":
      updateCachedSession(e.sessionId, (s) => applySignature(s, e.turnId, e.index, e.signature));
      return;
    case "citation":
      updateCachedSession(e.sessionId, (s) => applyCitation(s, e.turnId, e.index, e.citation));
      return;
    case "turn_finished":
      unmarkStreaming(e.sessionId);
      if (e.answer && typeof e.answer === "object") {
        const answer = e.answer;
        updateCachedSession(e.sessionId, (s) => applyFinished(s, e.turnId, answer));
      }
      if (isCached(e.sessionId) || open === e.sessionId) reloadSession(e.sessionId);
      reloadList();
      return;
    case "turn_preempted":
      unmarkStreaming(e.sessionId);
      showToast({ text: t("sessionTurnPreempted") });
      if (isCached(e.sessionId) || open === e.sessionId) reloadSession(e.sessionId);
      return;
    case "error":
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
      if (open === e.sessionId) forgetSession(e.sessionId);
      return;
    case "session_created":
      reloadList();
      return;
    default:
      return;
  }
}
