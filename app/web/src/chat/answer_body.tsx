// The body of an answer in the chat view. The one place that chooses the
// answer renderer: swap PlainAnswer for the full renderer here.
import type { AnswerMessage } from "../session/convert";
import { PlainAnswer } from "./plain_answer";

export function AnswerBody({ message }: { message: AnswerMessage }) {
  return <PlainAnswer blocks={message.blocks} status={message.status} stopReason={message.stopReason} />;
}
