// Edit, regenerate and version selection from the chat view (and the
// versions leading to a turn a search hit opens). After an edit
// or a regenerate the new turn shows at once, the session is marked
// streaming with it, and the list and the session are reloaded; errors go
// to a toast.
import { postTurn, selectVersion } from "../api/sessions";
import { keyStored } from "../composer/actions";
import { currentLatestReminder } from "../location/latest_reminder";
import { selectionsToShow, selectLocally, turnIdOf } from "../session/convert";
import { useApp } from "../stores/app";
import { openSession, reloadSessions, startTurn, toastError, updateCachedSession } from "../stores/app_actions";
import { usePrefs } from "../stores/prefs";
import { stopReadAloud } from "../voice/read_aloud";

// The switches in force for an answer asked now.
function sendFlags(): { thinking: boolean; search: boolean } {
  const p = usePrefs.getState();
  return { thinking: p.thinking, search: p.search };
}

// Like a send, edit and regenerate need a stored API key: without one the
// settings open on the API key tab and nothing is sent.
export async function editQuestion(sessionId: string, questionTurnId: string, text: string): Promise<boolean> {
  if (!keyStored()) return false;
  stopReadAloud();
  try {
    const turn = await postTurn(sessionId, {
      editOf: questionTurnId,
      text: text.trim(),
      latestReminder: currentLatestReminder(),
    });
    startTurn(sessionId, turn, sendFlags());
  } catch (e) {
    toastError(e);
    return false;
  }
  void reloadSessions();
  void openSession(sessionId);
  return true;
}

export async function regenerateAnswer(sessionId: string, answerTurnId: string): Promise<void> {
  if (!keyStored()) return;
  stopReadAloud();
  try {
    const turn = await postTurn(sessionId, { retryOf: answerTurnId, latestReminder: currentLatestReminder() });
    startTurn(sessionId, turn, sendFlags());
  } catch (e) {
    toastError(e);
    return;
  }
  void reloadSessions();
  void openSession(sessionId);
}

// Shows the chosen version at once and tells the server; the reload that
// follows brings the branch below it.
export function selectMessageVersion(sessionId: string, messageId: string): Promise<void> {
  return selectVersions(sessionId, [messageId]);
}

// Makes turn `turnId` part of the shown conversation by choosing, from the
// root down, each version on the way to it that is not shown (as the
// version switcher would, one after another). No-op when the session is not
// cached or the turn is shown already.
export async function showTurn(sessionId: string, turnId: string): Promise<void> {
  const s = useApp.getState().sessionCache[sessionId];
  if (s) await selectVersions(sessionId, selectionsToShow(s, turnId));
}

// Chooses the versions `messageIds` (parents before children): all shown at
// once, then told to the server in that order, then one reload.
async function selectVersions(sessionId: string, messageIds: string[]): Promise<void> {
  if (messageIds.length === 0) return;
  updateCachedSession(sessionId, (s) => messageIds.reduce(selectLocally, s));
  try {
    for (const id of messageIds) await selectVersion(sessionId, turnIdOf(id));
  } catch (e) {
    toastError(e);
  }
  void reloadSessions();
  void openSession(sessionId);
}
