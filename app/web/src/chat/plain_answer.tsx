// An answer drawn as plain text with its line breaks: the text blocks in
// order, a waiting indicator while nothing has arrived, and a note when the
// answer was stopped. Stand-in for the full answer renderer.
import type { Block } from "../api/types";
import { t } from "../i18n";
import type { AnswerViewStatus } from "../session/convert";

export interface PlainAnswerProps {
  blocks: Block[];
  status: AnswerViewStatus;
  stopReason?: string;
}

export function PlainAnswer({ blocks, status, stopReason }: PlainAnswerProps) {
  const text = blocks
    .filter((b) => b.type === "text" || b.type === undefined)
    .map((b) => (typeof b.text === "string" ? b.text : ""))
    .join("");
  const waiting = (status === "pending" || status === "streaming") && text === "";
  return (
    <div className="plain-answer" data-status={status} data-stop-reason={stopReason}>
      {text !== "" && <div className="plain-answer-text">{text}</div>}
      {waiting && (
        <div className="typing" aria-label={t("commonLoading")}>
          <span />
          <span />
          <span />
        </div>
      )}
      {(status === "stopped" || stopReason === "user_stopped") && (
        <div className="answer-stopped">{t("chatAnswerStopped")}</div>
      )}
    </div>
  );
}
