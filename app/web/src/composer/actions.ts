// What the composer's buttons do: send a draft (creating the session for
// the new chat), stop the running turn, take a read-only session over, and
// save the thinking and search switches. Calls go through the API layer;
// failures end in toasts.
import { createSession, getSession, postTurn, stopTurn as postStop } from "../api/sessions";
import { request } from "../api/request";
import { saveSettings } from "../api/settings";
import { currentLatestReminder } from "../location/latest_reminder";
import { useApp } from "../stores/app";
import {
  openSession,
  reloadSessions,
  runningTurnId as rememberedTurnId,
  setActive,
  startTurn,
  unmarkStreaming,
} from "../stores/app_actions";
import { allUploaded, clearSent, draftKey, getDraft, isSending, moveDraft, setSending, useComposer, type Draft, type SentPart } from "../stores/composer";
import { openSettings } from "../stores/dialogs";
import { usePrefs } from "../stores/prefs";
import { showToast, toastError } from "../stores/toast";
import { stopReadAloud } from "../voice/read_aloud";


// ---- running turns ----

// The id of the session's running turn: the one the application store
// remembers (from a send, an edit, a retry, "turn_started" or a reload),
// else the open turn of the session as the server has it (a turn without
// answer, or with a streaming one), looked for from the end.
export async function runningTurnId(sessionId: string): Promise<string | null> {
  const known = rememberedTurnId(sessionId);
  if (known) return known;
  const detail = await getSession(sessionId);
  for (let i = detail.turns.length - 1; i >= 0; i--) {
    const t = detail.turns[i];
    if (!t.answer || t.answer.status === "streaming") return t.id;
  }
  return null;
}

// ---- send ----

export interface SendGate {
  ready: boolean;
  importing: boolean;
  recording: boolean; // a voice recording or transcription is active
  streaming: boolean;
}

// Whether the draft may be sent now (the API key is checked on sending, so
// that a missing key can open the settings instead).
export function canSend(d: Draft, g: SendGate): boolean {
  if (!g.ready || g.importing || g.recording || g.streaming) return false;
  if (d.text.trim() === "" && d.files.length === 0) return false;
  return allUploaded(d);
}

export interface SendOptions {
  // Called instead of sending when no API key is stored; by default the
  // settings dialog opens on its API key tab.
  onNeedApiKey?: () => void;
  now?: Date;
}

// Sends the draft of `sessionId` (null = the new chat). Returns the session
// id the question went to, or null when nothing was sent. One send per draft
// runs at a time (also across the switch from the new chat to its session);
// only what was sent leaves the draft.
export async function sendDraft(sessionId: string | null, opts: SendOptions = {}): Promise<string | null> {
  const key = draftKey(sessionId);
  if (isSending(key)) return null;
  const draft = getDraft(key);
  const app = useApp.getState();
  const gate: SendGate = {
    ready: app.ready,
    importing: app.importingHistory,
    recording: useComposer.getState().voice.phase !== "idle",
    streaming: sessionId !== null && !!app.streaming[sessionId],
  };
  if (!canSend(draft, gate)) return null;
  if (!keyStored(opts.onNeedApiKey)) return null;
  stopReadAloud();
  const prefs = usePrefs.getState();
  const flags = { thinking: prefs.thinking, search: prefs.search };
  const reminder = currentLatestReminder(opts.now);
  const sent: SentPart = { text: draft.text, fileKeys: draft.files.map((f) => f.key) };
  const keys = [key];
  setSending(key, true);
  let id = sessionId;
  try {
    if (id === null) {
      id = await createSession();
      // The new chat's draft follows its session, so that a failed send
      // leaves it where the user now is.
      moveDraft(key, id);
      keys.push(id);
      setSending(id, true);
      setActive(id);
      void reloadSessions();
    }
    const turn = await postTurn(id, {
      text: draft.text.trim(),
      attachmentIds: draft.files.map((f) => f.attachmentId!),
      latestReminder: reminder,
    });
    clearSent(id, sent);
    startTurn(id, turn, flags);
    void reloadSessions();
    void openSession(id);
    return id;
  } catch (err) {
    toastError(err);
    return null;
  } finally {
    for (const k of keys) setSending(k, false);
  }
}

// True when an API key is stored; otherwise `onNeedApiKey` runs (by
// default the settings dialog opens on its API key tab). Every action that
// starts a generation asks this first.
export function keyStored(onNeedApiKey?: () => void): boolean {
  if (usePrefs.getState().apiKey) return true;
  (onNeedApiKey ?? (() => openSettings("account")))();
  return false;
}

// ---- stop ----

// Stops read-aloud and the session's running turn. A failure shows a toast
// and unmarks the session, so that the composer does not stay stuck.
export async function stopTurn(sessionId: string): Promise<void> {
  stopReadAloud();
  try {
    const turnId = await runningTurnId(sessionId);
    if (!turnId) {
      unmarkStreaming(sessionId);
      return;
    }
    await postStop(sessionId, turnId);
  } catch (err) {
    toastError(err);
    unmarkStreaming(sessionId);
  }
}

// ---- take over ----

export async function takeOver(sessionId: string): Promise<boolean> {
  try {
    await request("POST", `/api/sessions/${encodeURIComponent(sessionId)}/claim`, { body: { force: true } });
    showToast({ key: "sessionTakeOverSuccess" });
    void reloadSessions();
    await openSession(sessionId);
    return true;
  } catch (err) {
    toastError(err);
    return false;
  }
}

// ---- switches ----

// Changes the thinking or search preference at once and saves it; a failed
// save is ignored.
export function setSwitch(name: "thinking" | "search", value: boolean): void {
  usePrefs.setState({ [name]: value });
  saveSettings({ [name]: value }).catch(() => undefined);
}
