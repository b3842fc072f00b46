// Edit, regenerate and version selection from the chat view. After an edit
// or a regenerate the new turn shows at once, the session is marked
// streaming with it, and the list and the session are reloaded; errors go
// to a toast.
import { postTurn, selectVersion } from "../api/sessions";
import { keyStored } from "../composer/actions";
import { currentLatestReminder } from "../location/latest_reminder";
import { turnIdOf, selectLocally } from "../session/convert";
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
export async function selectMessageVersion(sessionId: string, messageId: string): Promise<void> {
  updateCachedSession(sessionId, (s) => selectLocally(s, messageId));
  try {
    await selectVersion(sessionId, turnIdOf(messageId));
  } catch (e) {
    toastError(e);
  }
  void reloadSessions();
  void openSession(sessionId);
}
