// Actions on the application store used across screens (the session list,
// the chat view, the composer, the feed reactions).
import { ApiError } from "../api/request";
import { getSession, listSessions } from "../api/sessions";
import type { SessionView, Turn } from "../api/types";
import { convertSession, runningAnswer, type ConvertedSession } from "../session/convert";
import { insertPendingTurn } from "../session/stream";
import { useApp } from "./app";
import { showToast } from "./toast";

// The running turn of each streaming session (kept outside the store: only
// stop needs it, and nothing is drawn from it).
const runningTurns = new Map<string, string>();

export function runningTurnId(sessionId: string): string | undefined {
  return runningTurns.get(sessionId);
}

export function markStreaming(sessionId: string, turnId: string): void {
  runningTurns.set(sessionId, turnId);
  if (useApp.getState().streaming[sessionId]) return;
  useApp.setState((s) => ({ streaming: { ...s.streaming, [sessionId]: true } }));
}

// After a send, a regenerate or an edit: the new turn shows at once (so that
// its deltas apply before the reload brings it) and the session is marked
// streaming with it.
export function startTurn(sessionId: string, turn: Turn): void {
  updateCachedSession(sessionId, (s) => insertPendingTurn(s, turn));
  markStreaming(sessionId, turn.id);
}

export function unmarkStreaming(sessionId: string): void {
  runningTurns.delete(sessionId);
  if (!useApp.getState().streaming[sessionId]) return;
  useApp.setState((s) => {
    const next = { ...s.streaming };
    delete next[sessionId];
    return { streaming: next };
  });
}

export function sortSessions(list: SessionView[]): SessionView[] {
  return [...list].sort((a, b) => b.updatedAt - a.updatedAt);
}

// Toast for a failed call: the error's message.
export function toastError(e: unknown, prefix?: string): void {
  const msg = e instanceof Error ? e.message : String(e);
  showToast({ text: prefix ? `${prefix}: ${msg}` : msg, type: "error" });
}

let listSeq = 0;

// Fetches the session list. When several reloads overlap, the answer of the
// latest request wins.
export async function reloadSessions(): Promise<void> {
  const seq = ++listSeq;
  try {
    const sessions = await listSessions();
    if (seq !== listSeq) return;
    useApp.setState({ sessions: sortSessions(sessions) });
  } catch (e) {
    if (seq === listSeq) toastError(e);
  }
}

const sessionSeq = new Map<string, number>();

// Fetches, converts and caches one session, and marks it streaming when one
// of its answers is still coming. Overlapping loads of the same session
// keep only the latest answer; messages that did not change keep their
// objects. A 404 drops the session from the cache
// without a toast; any failure marks its load error.
export async function openSession(sessionId: string): Promise<void> {
  const seq = (sessionSeq.get(sessionId) ?? 0) + 1;
  sessionSeq.set(sessionId, seq);
  try {
    const detail = await getSession(sessionId);
    if (sessionSeq.get(sessionId) !== seq) return;
    // Converted against the cached copy, so that unchanged messages keep
    // their objects (and their rows are not drawn again).
    const conv = convertSession(detail, useApp.getState().sessionCache[sessionId]);
    useApp.setState((s) => {
      const cacheSame = s.sessionCache[sessionId] === conv;
      if (cacheSame && !s.sessionLoadErrors[sessionId]) return s;
      const errors = { ...s.sessionLoadErrors };
      delete errors[sessionId];
      return { sessionCache: cacheSame ? s.sessionCache : { ...s.sessionCache, [sessionId]: conv }, sessionLoadErrors: errors };
    });
    const running = runningAnswer(conv);
    if (running) markStreaming(sessionId, running.turnId);
    else unmarkStreaming(sessionId);
  } catch (e) {
    if (sessionSeq.get(sessionId) !== seq) return;
    const notFound = e instanceof ApiError && e.status === 404;
    useApp.setState((s) => {
      const cache = { ...s.sessionCache };
      if (notFound) delete cache[sessionId];
      return { sessionCache: cache, sessionLoadErrors: { ...s.sessionLoadErrors, [sessionId]: true } };
    });
    if (!notFound) toastError(e);
  }
}

// Makes a session the open one (null = new chat) and loads it afresh (a
// cached copy is shown meanwhile).
export function setActive(sessionId: string | null): void {
  useApp.setState({ activeId: sessionId });
  if (sessionId !== null) void openSession(sessionId);
}

// Replaces the cached session through fn; no-op when it is not cached.
export function updateCachedSession(sessionId: string, fn: (s: ConvertedSession) => ConvertedSession): void {
  const cur = useApp.getState().sessionCache[sessionId];
  if (!cur) return;
  const next = fn(cur);
  if (next === cur) return;
  useApp.setState((s) => ({ sessionCache: { ...s.sessionCache, [sessionId]: next } }));
}

// Drops a deleted session from the list and the cache; the view goes to the
// new chat when it was open.
export function forgetSession(sessionId: string): void {
  useApp.setState((s) => {
    const cache = { ...s.sessionCache };
    delete cache[sessionId];
    return {
      sessions: s.sessions.filter((x) => x.id !== sessionId),
      sessionCache: cache,
      activeId: s.activeId === sessionId ? null : s.activeId,
    };
  });
  unmarkStreaming(sessionId);
}

// Shows a new title at once (the list entry and the cached session).
export function retitleLocally(sessionId: string, title: string): void {
  useApp.setState((s) => {
    const cached = s.sessionCache[sessionId];
    return {
      sessions: s.sessions.map((x) => (x.id === sessionId ? { ...x, title } : x)),
      sessionCache: cached ? { ...s.sessionCache, [sessionId]: { ...cached, session: { ...cached.session, title } } } : s.sessionCache,
    };
  });
}
