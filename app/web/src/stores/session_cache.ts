// The one owner of the cached sessions: it loads them, decides whether an
// answer that lands is still news, and applies the feed's streaming events.
//
// Three things keep the cache right while loads, sends and the feed race:
//  - Loads of one session are numbered; only the latest one may land.
//  - Each session has an epoch, bumped whenever the cache learns something
//    newer than any load still in flight can know (a turn started, a turn
//    finished, this page sent a question). A load started in an older epoch
//    is thrown away when it lands and made again, so a finished answer is
//    never replaced by the partial one a slower load read before the end.
//  - Every answer whose turn this page saw start is kept as a live answer,
//    fed by the streaming events from its first one. When the turn is not
//    in the cache yet (it started in another tab, or the events came before
//    the send's own answer), the events still build the live answer and the
//    session is loaded at once; when the turn arrives, the live answer
//    is shown in its place.
//
// Everything runs on the page's one thread.
import { ApiError } from "../api/request";
import { getSession } from "../api/sessions";
import type { Answer, Block, SessionDetail, Turn } from "../api/types";
import { convertSession, runningAnswer, type ConvertedSession } from "../session/convert";
import {
  answerOf,
  applyFinished,
  changeBlocks,
  insertPendingTurn,
  overlayLive,
  withAnswerBlocks,
  type AnswerFlags,
  type BlockChange,
  type LiveAnswer,
} from "../session/stream";
import { useApp } from "./app";
import { toastError } from "./toast";

// ---- streaming marks ----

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

export function unmarkStreaming(sessionId: string): void {
  runningTurns.delete(sessionId);
  if (!useApp.getState().streaming[sessionId]) return;
  useApp.setState((s) => {
    const next = { ...s.streaming };
    delete next[sessionId];
    return { streaming: next };
  });
}

// ---- live answers ----

interface Live extends LiveAnswer {
  sessionId: string;
}

const live = new Map<string, Live>(); // by turn id

function liveOf(turnId: string): Live | undefined {
  return live.get(turnId);
}

function adopt(turnId: string, blocks: Block[]): void {
  const l = live.get(turnId);
  if (l) l.blocks = blocks;
}

// ---- epochs and loads ----

const epochs = new Map<string, number>();
const loadSeq = new Map<string, number>();

function epochOf(sessionId: string): number {
  return epochs.get(sessionId) ?? 0;
}

function bumpEpoch(sessionId: string): void {
  epochs.set(sessionId, epochOf(sessionId) + 1);
}

const inFlight = new Set<string>(); // sessions with a load under way

function loading(sessionId: string): boolean {
  return inFlight.has(sessionId);
}

// Whether the session is shown or kept: only those are loaded for events.
function wanted(sessionId: string): boolean {
  const s = useApp.getState();
  return s.activeId === sessionId || s.sessionCache[sessionId] !== undefined;
}

// A load of the session named by the page's address, started together with
// the start-up snapshot instead of after it. The first openSession of that
// session takes it while nothing about the session was learnt since the
// page loaded (epoch 0): it is then the same as a load begun at that moment.
let early: { sessionId: string; detail: Promise<SessionDetail> } | null = null;

export function loadEarly(sessionId: string): void {
  if (early !== null || epochOf(sessionId) !== 0 || useApp.getState().sessionCache[sessionId] !== undefined) return;
  const detail = getSession(sessionId);
  detail.catch(() => {}); // reported by the openSession that takes it
  early = { sessionId, detail };
}

function takeEarly(sessionId: string): Promise<SessionDetail> | null {
  const e = early;
  if (e === null || e.sessionId !== sessionId) return null;
  early = null;
  return epochOf(sessionId) === 0 ? e.detail : null;
}

// Fetches, converts and caches one session, and marks it streaming when one
// of its answers is still coming. Only the latest load of a session lands,
// and only when nothing newer was learnt meanwhile (else it is made again).
// Messages that did not change keep their objects. A 404 drops the session
// from the cache without a toast; any failure marks its load error.
export async function openSession(sessionId: string): Promise<void> {
  const seq = (loadSeq.get(sessionId) ?? 0) + 1;
  loadSeq.set(sessionId, seq);
  const epoch = epochOf(sessionId);
  inFlight.add(sessionId);
  const latest = () => loadSeq.get(sessionId) === seq;
  try {
    const detail = await (takeEarly(sessionId) ?? getSession(sessionId));
    if (!latest()) return;
    if (epochOf(sessionId) !== epoch) {
      inFlight.delete(sessionId);
      return openSession(sessionId);
    }
    // Converted against the cached copy, so that unchanged messages keep
    // their objects (and their rows are not drawn again).
    const prev = useApp.getState().sessionCache[sessionId];
    const conv = overlayLive(convertSession(detail, prev), liveOf, adopt);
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
    // Live answers the server has finished are no longer needed.
    for (const m of conv.messages) {
      if (m.role === "assistant" && m.status !== "pending" && m.status !== "streaming") live.delete(m.turnId);
    }
  } catch (e) {
    if (!latest()) return;
    const notFound = e instanceof ApiError && e.status === 404;
    useApp.setState((s) => {
      const cache = { ...s.sessionCache };
      if (notFound) delete cache[sessionId];
      return { sessionCache: cache, sessionLoadErrors: { ...s.sessionLoadErrors, [sessionId]: true } };
    });
    if (!notFound) toastError(e);
  } finally {
    if (latest()) inFlight.delete(sessionId);
  }
}

// Replaces the cached session through fn; no-op when it is not cached.
export function updateCachedSession(sessionId: string, fn: (s: ConvertedSession) => ConvertedSession): void {
  const cur = useApp.getState().sessionCache[sessionId];
  if (!cur) return;
  const next = fn(cur);
  if (next === cur) return;
  useApp.setState((s) => ({ sessionCache: { ...s.sessionCache, [sessionId]: next } }));
}

// ---- turns ----

// A turn started (this page's send answered, or the feed said so): its
// answer is followed live from here on, and loads under way are outdated. `flags` are the switches of this page's send.
function beginTurn(sessionId: string, turnId: string, flags?: AnswerFlags): Live {
  let l = live.get(turnId);
  if (!l) {
    l = { sessionId, blocks: [] };
    live.set(turnId, l);
  }
  if (flags) {
    l.thinking ??= flags.thinking;
    l.search ??= flags.search;
  }
  bumpEpoch(sessionId);
  return l;
}

// After this page's send, regenerate or edit: the new turn shows at once
// with what the feed already brought for it, and the session is marked
// streaming with it.
export function startTurn(sessionId: string, turn: Turn, flags: AnswerFlags = {}): void {
  const l = beginTurn(sessionId, turn.id, flags);
  markStreaming(sessionId, turn.id);
  updateCachedSession(sessionId, (s) => overlayLive(insertPendingTurn(s, turn, l), liveOf, adopt));
}

// "turn_started": a turn started here or elsewhere (another tab, the API,
// another device). When the cache lacks it, the session is loaded at once;
// its events are kept meanwhile.
export function turnStarted(sessionId: string, turnId: string): void {
  const known = useApp.getState().sessionCache[sessionId]?.messages.some((m) => m.id === turnId) ?? false;
  beginTurn(sessionId, turnId);
  if (!useApp.getState().streaming[sessionId]) markStreaming(sessionId, turnId);
  if (!known && wanted(sessionId)) void openSession(sessionId);
}

// A streaming event of the feed. Applied to the live answer when the turn's
// start was seen (then the cached answer shows the live blocks), else to the
// cached answer as it is.
export function applyBlockChange(sessionId: string, turnId: string, c: BlockChange): void {
  const l = live.get(turnId);
  if (!l) {
    updateCachedSession(sessionId, (s) => {
      const a = answerOf(s, turnId);
      return a ? withAnswerBlocks(s, turnId, changeBlocks(a.blocks, c)) : s;
    });
    return;
  }
  l.blocks = changeBlocks(l.blocks, c);
  const blocks = l.blocks;
  updateCachedSession(sessionId, (s) => withAnswerBlocks(s, turnId, blocks));
  const cached = useApp.getState().sessionCache[sessionId];
  if (!(cached && answerOf(cached, turnId)) && wanted(sessionId) && !loading(sessionId)) {
    void openSession(sessionId);
  }
}

// "turn_finished" and "turn_preempted": the turn no longer runs. The stored
// answer, when the event carries it, is shown at once; loads already under
// way cannot bring the partial answer back.
export function turnEnded(sessionId: string, turnId: string, answer?: Answer): void {
  live.delete(turnId);
  bumpEpoch(sessionId);
  unmarkStreaming(sessionId);
  if (answer && typeof answer === "object") updateCachedSession(sessionId, (s) => applyFinished(s, turnId, answer));
}

// Turns whose generation this page heard fail ("error" before their end).
const failed = new Set<string>();

export function noteTurnFailed(turnId: string): void {
  failed.add(turnId);
}

export function turnFailed(turnId: string): boolean {
  return failed.has(turnId);
}

// After a lost feed: events may be missing, so what was followed live is
// dropped; the reloads that follow bring the server's copy.
export function forgetLiveAnswers(): void {
  live.clear();
  for (const id of Object.keys(useApp.getState().sessionCache)) bumpEpoch(id);
}

// Drops everything kept for a session that no longer exists.
export function dropSession(sessionId: string): void {
  for (const [turnId, l] of live) if (l.sessionId === sessionId) live.delete(turnId);
  bumpEpoch(sessionId);
  loadSeq.set(sessionId, (loadSeq.get(sessionId) ?? 0) + 1);
  inFlight.delete(sessionId);
  unmarkStreaming(sessionId);
  useApp.setState((s) => {
    if (!(sessionId in s.sessionCache) && !(sessionId in s.sessionLoadErrors)) return s;
    const cache = { ...s.sessionCache };
    delete cache[sessionId];
    const errors = { ...s.sessionLoadErrors };
    delete errors[sessionId];
    return { sessionCache: cache, sessionLoadErrors: errors };
  });
}

// For tests: forget every load, epoch and live answer.
export function resetSessionCache(): void {
  live.clear();
  failed.clear();
  epochs.clear();
  loadSeq.clear();
  inFlight.clear();
  runningTurns.clear();
}
