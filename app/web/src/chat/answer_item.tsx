// An answer in the chat view: its body and, once it no longer streams, the
// actions copy, read aloud (only for answers with visible text that are not
// refusals) and regenerate (not while the session streams, not for
// refusals).
import { memo } from "react";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import type { AnswerMessage } from "../session/convert";
import { IconRefresh } from "../ui/icons";
import { ReadAloudButton } from "../voice/read_aloud_button";
import { AnswerBody } from "./answer_body";
import { answerCopyText, answerIsRefusal } from "./answer_text";
import { regenerateAnswer } from "./chat_actions";
import { CopyButton } from "./copy_button";

export interface AnswerItemProps {
  sessionId: string;
  message: AnswerMessage;
  streaming: boolean; // the session streams
}

// Drawn again only when its own answer (or the streaming flag) changes.
export const AnswerItem = memo(function AnswerItem({ sessionId, message, streaming }: AnswerItemProps) {
  useLocale();
  const live = message.status === "streaming" || message.status === "pending";
  const refusal = answerIsRefusal(message.stopReason);
  const text = answerCopyText(message.blocks);
  return (
    <div className="msg msg-assistant" data-message-id={message.id} data-status={message.status}>
      <AnswerBody message={message} />
      {!live && (
        <div className="msg-actions msg-actions-assistant">
          <CopyButton text={() => answerCopyText(message.blocks)} label={t("chatCopyAnswer")} />
          {text.trim() !== "" && !refusal && (
            <ReadAloudButton messageId={message.id} text={text} className="icon-btn icon-btn-sm" />
          )}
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
        </div>
      )}
    </div>
  );
});
