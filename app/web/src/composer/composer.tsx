// The composer under the chat view: text area, attached files, the
// thinking and search switches, voice input and the send / stop button;
// above it the blocked banner and, for sessions of another device, the
// read-only hint with its take-over button; below it the usage figures.
// One per open session (and one for the new chat); the draft is kept per
// session in the composer store.
import { useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { useShallow } from "zustand/react/shallow";
import { t } from "../i18n";
import { blockedText } from "../session/sync_badge";
import { useApp } from "../stores/app";
import { attachFiles, draftKey, setDraftText, useComposer, type Draft } from "../stores/composer";
import { usePrefs } from "../stores/prefs";
import { VoiceButton } from "../voice/voice_button";
import { canSend, sendDraft, setSwitch, stopTurn, takeOver } from "./actions";
import { DropOverlay } from "./drop_overlay";
import { FileCards } from "./file_cards";
import { BulbIcon, GlobeIcon, LockIcon, PaperclipIcon, SendIcon, StopIcon, WarningIcon } from "./icons";
import { insertAt } from "./text";
import { sessionUsageFigures } from "./session_figures";
import { lastUsageFigures, type AnswerUsage } from "./usage_figures";
import "./composer.css";

// The banner text of a blocked session, as the chat view maps it from the
// session's blocked reason and detail.
export interface BlockedText {
  title: string;
  detail?: string;
}

export interface ComposerProps {
  sessionId: string | null; // null = the new chat
  readOnly: boolean; // the session belongs to another device
  // The banner of a blocked session; by default taken from the session's
  // list entry.
  blocked?: BlockedText | null;
  // The answers of the visible path in order (for the usage figures); by
  // default taken from the cached session.
  answers?: readonly AnswerUsage[];
  // Opens the settings dialog on its API key tab (sending without a key).
  onNeedApiKey?: () => void;
}

const EMPTY: Draft = { text: "", files: [] };
const WIDE_QUERY = "(min-width: 768px)";

function useWideScreen(): boolean {
  const get = () => typeof window === "undefined" || typeof window.matchMedia !== "function" || window.matchMedia(WIDE_QUERY).matches;
  const [wide, setWide] = useState(get);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const mq = window.matchMedia(WIDE_QUERY);
    const on = () => setWide(mq.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  return wide;
}

export function Composer({ sessionId, readOnly, blocked, answers, onNeedApiKey }: ComposerProps) {
  const key = draftKey(sessionId);
  const draft = useComposer((s) => s.drafts[key]) ?? EMPTY;
  const voicePhase = useComposer((s) => s.voice.phase);
  const ready = useApp((s) => s.ready);
  const importing = useApp((s) => s.importingHistory);
  const streaming = useApp((s) => (sessionId ? !!s.streaming[sessionId] : false));
  const listEntry = useApp((s) => (sessionId ? s.sessions.find((x) => x.id === sessionId) : undefined));
  // Only the usage figures are taken from the cached session: the composer
  // is drawn again when they change, not on every token of an answer.
  const cachedFigures = useApp(useShallow((s) => (sessionId && !answers ? sessionUsageFigures(s.sessionCache[sessionId]) : null)));
  const thinking = usePrefs((s) => s.thinking);
  const search = usePrefs((s) => s.search);
  usePrefs((s) => s.locale); // re-render texts when the language changes
  const wide = useWideScreen();
  const area = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const sending = useComposer((s) => !!s.sending[key]);
  const [claiming, setClaiming] = useState(false);

  const attachAllowed = !readOnly && !importing;
  const recording = voicePhase !== "idle";
  const sendable = !sending && canSend(draft, { ready, importing, recording, streaming });
  const showStop = streaming && !readOnly;

  // On a wide screen the text area takes the focus when the composer appears
  // or its session changes (a new chat's first send, "New chat", a switch),
  // so typing goes on where it went, unless another text field holds it.
  useEffect(() => {
    if (!wide || readOnly) return;
    const a = document.activeElement as HTMLElement | null;
    if (a && a !== area.current && (a.tagName === "INPUT" || a.tagName === "TEXTAREA" || a.isContentEditable)) return;
    area.current?.focus({ preventScroll: true });
  }, [sessionId]);

  // Keep the text area as tall as its text, within the CSS maximum.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [draft.text, wide]);

  const attach = useCallback(
    (files: File[]) => {
      if (files.length > 0 && attachAllowed) attachFiles(key, files, sessionId);
    },
    [key, sessionId, attachAllowed],
  );

  const send = useCallback(async () => {
    if (!sendable) return;
    await sendDraft(sessionId, { onNeedApiKey });
    area.current?.focus();
  }, [sendable, sessionId, onNeedApiKey]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (!wide) return; // narrow screens: Enter is a new line, the button sends
    e.preventDefault();
    void send();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    attach(files);
  };

  const insertVoiceText = useCallback(
    (text: string) => {
      const el = area.current;
      const current = useComposer.getState().drafts[key]?.text ?? "";
      const r = insertAt(current, text, el?.selectionStart, el?.selectionEnd);
      setDraftText(key, r.text);
      requestAnimationFrame(() => {
        if (!area.current) return;
        area.current.focus();
        area.current.setSelectionRange(r.caret, r.caret);
      });
    },
    [key],
  );

  const figures = useMemo(() => (answers ? lastUsageFigures(answers) : cachedFigures), [answers, cachedFigures]);

  let banner: BlockedText | null = blocked ?? null;
  if (blocked === undefined && listEntry?.transferState === "blocked") {
    const b = blockedText(listEntry.blockedReason, listEntry.blockedDetail);
    banner = { title: t(b.title), detail: b.detail };
  }

  const claim = async () => {
    if (!sessionId || claiming) return;
    setClaiming(true);
    try {
      await takeOver(sessionId);
    } finally {
      setClaiming(false);
    }
  };

  return (
    <div className="cmp" data-session={sessionId ?? ""}>
      <DropOverlay
        enabled={attachAllowed}
        onFiles={attach}
        refusal={readOnly ? "uploadDropReadOnly" : importing ? "uploadDropImporting" : undefined}
      />
      {banner && (
        <div className="cmp-banner cmp-banner-blocked" role="status">
          <WarningIcon />
          <div>
            <div className="cmp-banner-title">{banner.title}</div>
            {banner.detail && <div className="cmp-banner-detail">{banner.detail}</div>}
          </div>
        </div>
      )}
      {readOnly && sessionId && (
        <div className="cmp-banner cmp-banner-readonly" role="status">
          <LockIcon />
          <span className="cmp-banner-title">{t("sessionReadOnlyHint")}</span>
          <button type="button" className="cmp-takeover" onClick={claim} disabled={claiming}>
            {claiming && <span className="cmp-spinner" />}
            {t("sessionTakeOver")}
          </button>
        </div>
      )}
      <div className={`cmp-box${readOnly ? " cmp-box-readonly" : ""}`}>
        <FileCards files={draft.files} retryDisabled={importing} />
        <textarea
          ref={area}
          className="cmp-text"
          rows={1}
          value={draft.text}
          placeholder={readOnly ? t("sessionReadOnlyPlaceholder") : t("chatInputPlaceholderChat")}
          aria-label={readOnly ? t("sessionReadOnlyPlaceholder") : t("chatInputPlaceholderChat")}
          onChange={(e) => setDraftText(key, e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <div className="cmp-bar">
          <button
            type="button"
            className="cmp-tool"
            onClick={() => picker.current?.click()}
            disabled={!attachAllowed}
            aria-label={t("uploadAttachFile")}
            title={t("uploadAttachFile")}
          >
            <PaperclipIcon />
          </button>
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              attach(Array.from(e.target.files ?? []));
              e.target.value = "";
            }}
          />
          <button
            type="button"
            className={`cmp-switch${thinking ? " cmp-switch-on" : ""}`}
            aria-pressed={thinking}
            onClick={() => setSwitch("thinking", !thinking)}
          >
            <BulbIcon />
            <span>{t("composerThinking")}</span>
          </button>
          <button
            type="button"
            className={`cmp-switch${search ? " cmp-switch-on" : ""}`}
            aria-pressed={search}
            onClick={() => setSwitch("search", !search)}
          >
            <GlobeIcon />
            <span>{t("composerSearch")}</span>
          </button>
          <span className="cmp-spacer" />
          <VoiceButton onText={insertVoiceText} disabled={importing} />
          {showStop ? (
            <button
              type="button"
              className="cmp-send cmp-stop"
              onClick={() => sessionId && void stopTurn(sessionId)}
              aria-label={t("composerStop")}
              title={t("composerStop")}
            >
              <StopIcon />
            </button>
          ) : (
            <button
              type="button"
              className="cmp-send"
              onClick={() => void send()}
              disabled={!sendable}
              aria-label={t("composerSend")}
              title={t("composerSend")}
            >
              {sending ? <span className="cmp-spinner" /> : <SendIcon />}
            </button>
          )}
        </div>
      </div>
      {figures && (
        <div className="cmp-figures" aria-label="usage">
          <span>{t("composerUsageSpeed", { value: figures.tokensPerSecond })}</span>
          <span aria-hidden="true">·</span>
          <span>{t("composerUsageCache", { value: figures.cachePercent })}</span>
          <span aria-hidden="true">·</span>
          <span>{t("composerUsageContext", { value: figures.contextPercent })}</span>
        </div>
      )}
    </div>
  );
}
