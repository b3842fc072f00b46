// The usage figures of a cached session's visible path, as the composer
// shows them while the session's answers stream in. They depend only on the
// path's links and on its answers' usage and duration, none of which a
// streamed token changes; so they are worked out once per message list that
// the feed's block changes started from (see blocksBase), and every token
// after that costs one lookup instead of a walk over the conversation.
import { visibleMessages, type AnswerMessage, type ConvertedSession, type Message } from "../session/convert";
import { blocksBase } from "../session/stream";
import { lastUsageFigures, type UsageFigures } from "./usage_figures";

interface Entry {
  rootId: string | null;
  figures: UsageFigures | null;
}

const byBase = new WeakMap<Message[], Entry>();

export function sessionUsageFigures(s: ConvertedSession | undefined): UsageFigures | null {
  if (!s) return null;
  const base = blocksBase(s.messages);
  const hit = byBase.get(base);
  if (hit && hit.rootId === s.rootId) return hit.figures;
  const figures = lastUsageFigures(visibleMessages(s).filter((m): m is AnswerMessage => m.role === "assistant"));
  byBase.set(base, { rootId: s.rootId, figures });
  return figures;
}
