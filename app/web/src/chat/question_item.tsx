// A question in the chat view: files, text as typed, and its actions (copy,
// edit inline, version switcher). Editing replaces the bubble with a field:
// Enter without Shift or Ctrl sends on wide screens, Escape cancels.
import { memo, useEffect, useRef, useState, type RefObject } from "react";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { QuestionFiles } from "../render";
import type { QuestionMessage } from "../session/convert";
import { useNarrow } from "../ui/hooks";
import { IconPencil } from "../ui/icons";
import { editQuestion } from "./chat_actions";
import { CopyButton } from "../ui/copy_button";
import { MessageRow, RowVersions, useSessionStreaming, type MessageItemProps } from "./message_row";

export type QuestionItemProps = MessageItemProps<QuestionMessage>;

// Drawn again only when its own props change (not on every token of an
// answer elsewhere in the conversation); whether the session streams is
// followed by the action row alone.
export const QuestionItem = memo(function QuestionItem(props: QuestionItemProps) {
  const { sessionId, message } = props;
  useLocale();
  const [editing, setEditing] = useState(false);
  const row = useRef<HTMLDivElement>(null);
  return (
    <MessageRow message={message} ref={row}>
      <QuestionFiles files={message.files} />
      {editing ? (
        <EditField sessionId={sessionId} message={message} onDone={() => setEditing(false)} />
      ) : (
        <>
          {message.content !== "" && <div className="bubble">{message.content}</div>}
          <QuestionActions {...props} row={row} onEdit={() => setEditing(true)} />
        </>
      )}
    </MessageRow>
  );
});

interface QuestionActionsProps extends QuestionItemProps {
  row: RefObject<HTMLDivElement | null>;
  onEdit: () => void;
}

// Copy, edit and the version switcher of a question. It follows the
// session's streaming flag itself, so that marking a session streaming
// redraws only these rows.
function QuestionActions({ sessionId, index, message, versions, row, onSelectVersion, onEdit }: QuestionActionsProps) {
  useLocale();
  const streaming = useSessionStreaming(sessionId);
  return (
    <div className="msg-actions msg-actions-user">
      <CopyButton text={() => message.content} label={t("chatCopyQuestion")} />
      <button
        type="button"
        className="icon-btn icon-btn-sm"
        aria-label={t("chatEditQuestion")}
        title={t("chatEditQuestion")}
        disabled={streaming}
        onClick={onEdit}
      >
        <IconPencil size={16} />
      </button>
      <RowVersions index={index} versions={versions} disabled={streaming} row={row} onSelectVersion={onSelectVersion} />
    </div>
  );
}

function EditField({ sessionId, message, onDone }: { sessionId: string; message: QuestionMessage; onDone: () => void }) {
  const [text, setText] = useState(message.content);
  const [busy, setBusy] = useState(false);
  const narrow = useNarrow();
  const ta = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = ta.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  useEffect(() => {
    const el = ta.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 320) + "px";
  }, [text]);
  const canSend = !busy && (text.trim() !== "" || message.files.length > 0);
  const send = async () => {
    if (!canSend) return;
    setBusy(true);
    const ok = await editQuestion(sessionId, message.turnId, text);
    setBusy(false);
    if (ok) onDone();
  };
  return (
    <div className="edit-box">
      <textarea
        ref={ta}
        className="edit-text"
        value={text}
        rows={1}
        aria-label={t("chatEditPlaceholder")}
        placeholder={t("chatEditPlaceholder")}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            onDone();
          } else if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.nativeEvent.isComposing && !narrow) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <div className="edit-actions">
        <button type="button" className="btn" onClick={onDone}>
          {t("commonCancel")}
        </button>
        <button type="button" className="btn btn-primary" disabled={!canSend} onClick={() => void send()}>
          {t("commonSend")}
        </button>
      </div>
    </div>
  );
}
