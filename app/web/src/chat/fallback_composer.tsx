// A minimal composer: a text field with send and stop. Stand-in for the
// full composer with attachments, switches and voice; same props.
// For the new chat it creates the session first and makes it the open one.
import { useEffect, useRef, useState } from "react";
import { createSession, postTurn, stopTurn } from "../api/sessions";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { currentLatestReminder } from "../location/latest_reminder";
import { useApp } from "../stores/app";
import {
  markStreaming,
  openSession,
  reloadSessions,
  runningTurnId,
  setActive,
  toastError,
  unmarkStreaming,
} from "../stores/app_actions";
import { openSettings } from "../stores/dialogs";
import { usePrefs } from "../stores/prefs";
import { IconArrowUp, IconStop } from "../ui/icons";
import { stopReadAloud } from "./read_aloud_slot";

export interface ComposerProps {
  sessionId: string | null;
  readOnly: boolean;
}

export function FallbackComposer({ sessionId, readOnly }: ComposerProps) {
  useLocale();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const ready = useApp((s) => s.ready);
  const streaming = useApp((s) => (sessionId ? !!s.streaming[sessionId] : false));
  const ta = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    const el = ta.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 240) + "px";
  }, [text]);

  const canSend = ready && !busy && !streaming && text.trim() !== "";

  const send = async () => {
    if (!canSend) return;
    if (usePrefs.getState().apiKey === null) {
      openSettings("account");
      return;
    }
    stopReadAloud();
    setBusy(true);
    try {
      let id = sessionId;
      if (id === null) {
        id = await createSession();
        setActive(id);
      }
      const turnId = await postTurn(id, { text: text.trim(), attachmentIds: [], latestReminder: currentLatestReminder() });
      setText("");
      markStreaming(id, turnId);
      void reloadSessions();
      void openSession(id);
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };

  const stop = async () => {
    if (!sessionId) return;
    stopReadAloud();
    const turnId = runningTurnId(sessionId);
    if (!turnId) return;
    try {
      await stopTurn(sessionId, turnId);
    } catch (e) {
      toastError(e);
      unmarkStreaming(sessionId);
    }
  };

  return (
    <div className="composer">
      <div className="composer-box">
        <textarea
          ref={ta}
          className="composer-input"
          rows={1}
          value={text}
          placeholder={t("chatInputPlaceholderChat")}
          aria-label={t("chatInputPlaceholderChat")}
          data-readonly={readOnly || undefined}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <div className="composer-bar">
          <span />
          {streaming && !readOnly ? (
            <button type="button" className="send-btn send-btn-stop" aria-label={t("composerStop")} title={t("composerStop")} onClick={() => void stop()}>
              <IconStop size={16} />
            </button>
          ) : (
            <button
              type="button"
              className="send-btn"
              aria-label={t("composerSend")}
              title={t("composerSend")}
              disabled={!canSend}
              onClick={() => void send()}
            >
              <IconArrowUp size={18} />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
