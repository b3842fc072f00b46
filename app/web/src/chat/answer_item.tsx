// An answer in the chat view, drawn by the answer renderer. Once it no
// longer streams, the renderer shows the action row given here last: copy,
// read aloud (only for answers with visible text that are not refusals),
// regenerate (not while the session streams, not for refusals) and the
// version switcher (hidden for a single version, which answers always are
// while only questions branch).
import { memo, useMemo, useRef, type RefObject } from "react";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { AnswerView, isRefusal, visibleAnswerText } from "../render";
import type { AnswerMessage } from "../session/convert";
import { turnFailed } from "../stores/session_cache";
import { IconRefresh } from "../ui/icons";
import { ReadAloudButton } from "../voice/read_aloud_button";
import { regenerateAnswer } from "./chat_actions";
import { CopyButton } from "../ui/copy_button";
import { MessageRow, RowVersions, useSessionStreaming, type MessageItemProps } from "./message_row";

export type AnswerItemProps = MessageItemProps<AnswerMessage>;

// Drawn again only when its own answer changes; whether the session streams
// is followed by the action row alone.
export const AnswerItem = memo(function AnswerItem(props: AnswerItemProps) {
  const { message } = props;
  const locale = useLocale();
  const row = useRef<HTMLDivElement>(null);
  const live = message.status === "streaming" || message.status === "pending";
  const refusal = isRefusal(message.stopReason);
  // The text copy and read-aloud use; not needed (nor built on every token)
  // while the answer streams. The refusal notice in it follows the locale.
  const text = useMemo(
    () => (live ? "" : visibleAnswerText(message.blocks, message.stopReason)),
    [live, message.blocks, message.stopReason, locale], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const actions = live ? undefined : <AnswerActions {...props} text={text} refusal={refusal} row={row} />;

  return (
    <MessageRow message={message} status={message.status} ref={row}>
      <AnswerView
        blocks={message.blocks}
        status={message.status}
        stopReason={message.stopReason}
        messageKey={message.id}
        thinking={message.thinking === true}
        failed={message.status === "stopped" && answerFailed(message)}
        actions={actions}
      />
    </MessageRow>
  );
});

// Whether a stopped answer failed: this page heard its generation fail, or
// it never reached the service (stored without model and duration, as a
// request that failed before its stream is).
function answerFailed(m: AnswerMessage): boolean {
  return turnFailed(m.turnId) || (!m.model && !m.durationMs);
}

interface AnswerActionsProps extends AnswerItemProps {
  text: string; // the visible answer text
  refusal: boolean;
  row: RefObject<HTMLDivElement | null>;
}

// The action row of a finished answer. It follows the session's streaming
// flag itself, so that marking a session streaming redraws only these rows.
function AnswerActions({ sessionId, index, message, versions, text, refusal, row, onSelectVersion }: AnswerActionsProps) {
  useLocale();
  const streaming = useSessionStreaming(sessionId);
  return (
    <div className="msg-actions msg-actions-assistant">
      <CopyButton text={() => text} label={t("chatCopyAnswer")} />
      {text.trim() !== "" && !refusal && <ReadAloudButton messageId={message.id} text={text} className="icon-btn icon-btn-sm" />}
      <button
        type="button"
        className="icon-btn icon-btn-sm"
        aria-label={t("chatRegenerate")}
        title={t("chatRegenerate")}
        disabled={streaming || refusal}
        onClick={() => void regenerateAnswer(sessionId, message.turnId)}
      >
        <IconRefresh size={16} />
      </button>
      <RowVersions index={index} versions={versions} disabled={streaming} row={row} onSelectVersion={onSelectVersion} />
    </div>
  );
}
