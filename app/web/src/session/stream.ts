// Live changes of an answer from the event feed, applied to a converted
// session. Each function returns a new session object in which only the
// affected answer (and its block list) is new; the session is returned
// unchanged when it has no answer with that turn id.

import type { Answer, Block } from "../api/types";
import { answerStatusOf, type AnswerMessage, type ConvertedSession } from "./convert";

function withAnswer(
  s: ConvertedSession,
  turnId: string,
  change: (blocks: Block[]) => Block[],
): ConvertedSession {
  const i = s.messages.findIndex((m) => m.role === "assistant" && m.id === turnId);
  if (i < 0) return s;
  const a = s.messages[i] as AnswerMessage;
  const messages = s.messages.slice();
  messages[i] = { ...a, blocks: change(a.blocks.slice()), status: "streaming" };
  return { ...s, messages };
}

// Fills missing blocks before `index` with empty text blocks.
function padTo(blocks: Block[], index: number): void {
  while (blocks.length < index) blocks.push({ type: "text", text: "" });
}

export function applyBlockStart(s: ConvertedSession, turnId: string, index: number, block: Block): ConvertedSession {
  return withAnswer(s, turnId, (blocks) => {
    padTo(blocks, index);
    blocks[index] = structuredClone(block);
    return blocks;
  });
}

export function applyDelta(
  s: ConvertedSession,
  turnId: string,
  index: number,
  kind: string,
  text: string,
): ConvertedSession {
  const member = kind === "thinking" ? "thinking" : "text";
  return withAnswer(s, turnId, (blocks) => {
    padTo(blocks, index);
    const cur = blocks[index] ?? { type: member, [member]: "" };
    const prev = typeof cur[member] === "string" ? (cur[member] as string) : "";
    blocks[index] = { ...cur, [member]: prev + text };
    return blocks;
  });
}

export function applySignature(s: ConvertedSession, turnId: string, index: number, signature: string): ConvertedSession {
  return withAnswer(s, turnId, (blocks) => {
    padTo(blocks, index);
    const cur = blocks[index] ?? { type: "thinking", thinking: "" };
    blocks[index] = { ...cur, signature };
    return blocks;
  });
}

export function applyCitation(s: ConvertedSession, turnId: string, index: number, citation: unknown): ConvertedSession {
  return withAnswer(s, turnId, (blocks) => {
    padTo(blocks, index);
    const cur = blocks[index] ?? { type: "text", text: "" };
    const list = Array.isArray(cur.citations) ? cur.citations : [];
    blocks[index] = { ...cur, citations: [...list, structuredClone(citation)] };
    return blocks;
  });
}

// The stored answer that "turn_finished" carries, shown at once (the reload
// that follows confirms it).
export function applyFinished(s: ConvertedSession, turnId: string, answer: Answer): ConvertedSession {
  const i = s.messages.findIndex((m) => m.role === "assistant" && m.id === turnId);
  if (i < 0) return s;
  const a = s.messages[i] as AnswerMessage;
  const messages = s.messages.slice();
  messages[i] = {
    ...a,
    blocks: Array.isArray(answer.blocks) ? structuredClone(answer.blocks) : a.blocks,
    status: answerStatusOf(answer),
    stopReason: answer.stopReason,
    usage: answer.usage,
    durationMs: answer.durationMs,
    model: answer.model,
    thinking: answer.thinking,
    search: answer.search,
    createdAt: answer.createdAt ?? a.createdAt,
  };
  return { ...s, messages };
}
