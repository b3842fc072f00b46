// Actions on the application store used across screens (the session list,
// the chat view, the composer, the feed reactions).
import { listSessions } from "../api/sessions";
import type { SessionView } from "../api/types";
import { useApp } from "./app";
import { clearDraft, draftKey } from "./composer";
import { dropSession, openSession } from "./session_cache";
import { toastError } from "./toast";

export {
  markStreaming,
  openSession,
  runningTurnId,
  startTurn,
  unmarkStreaming,
  updateCachedSession,
} from "./session_cache";
export { toastError } from "./toast";

export function sortSessions(list: SessionView[]): SessionView[] {
  return [...list].sort((a, b) => b.updatedAt - a.updatedAt);
}

let listSeq = 0;

// Fetches the session list. When several reloads overlap, the answer of the
// latest request wins. Sessions that were listed when the request left and
// are missing from its answer were deleted: what the page kept for them
// (cached copy, draft) is released.
export async function reloadSessions(): Promise<void> {
  const seq = ++listSeq;
  const before = useApp.getState().sessions.map((x) => x.id);
  try {
    const sessions = await listSessions();
    if (seq !== listSeq) return;
    const now = new Set(sessions.map((x) => x.id));
    const gone = before.filter((id) => !now.has(id));
    useApp.setState({ sessions: sortSessions(sessions) });
    for (const id of gone) forgetSession(id);
  } catch (e) {
    if (seq === listSeq) toastError(e);
  }
}

// Makes a session the open one (null = new chat) and loads it afresh (a
// cached copy is shown meanwhile); the promise settles when that load has
// landed or given way to a later one.
export function setActive(sessionId: string | null): Promise<void> {
  useApp.setState({ activeId: sessionId });
  return sessionId !== null ? openSession(sessionId) : Promise.resolve();
}

// Drops a deleted session from the list, the cache and the drafts; the view
// goes to the new chat when it was open.
export function forgetSession(sessionId: string): void {
  useApp.setState((s) => ({
    sessions: s.sessions.filter((x) => x.id !== sessionId),
    activeId: s.activeId === sessionId ? null : s.activeId,
  }));
  dropSession(sessionId);
  clearDraft(draftKey(sessionId));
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
