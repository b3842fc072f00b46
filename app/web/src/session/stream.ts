// Live changes of an answer from the event feed, applied to a converted
// session. Each function returns a new session object in which only the
// affected answer (and its block list) is new; the session is returned
// unchanged when it has no answer with that turn id.

import type { Answer, Block, Turn } from "../api/types";
import { answerStatusOf, questionId, turnQuestion, type AnswerMessage, type ConvertedSession, type Message } from "./convert";

// Index of the answer of `turnId`, looked for from the end (where the
// running answer usually is); -1 when there is none.
function answerIndex(s: ConvertedSession, turnId: string): number {
  for (let i = s.messages.length - 1; i >= 0; i--) {
    const m = s.messages[i];
    if (m.role === "assistant" && m.id === turnId) return i;
  }
  return -1;
}

function withAnswer(
  s: ConvertedSession,
  turnId: string,
  change: (blocks: Block[]) => Block[],
): ConvertedSession {
  const i = answerIndex(s, turnId);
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
  const i = answerIndex(s, turnId);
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

// The session with a turn the server has just created (as a send, a
// regenerate or an edit answers it, without answer) added at the end: its
// question and a pending answer, shown as the visible path's new end, so
// that the deltas of its answer apply at once. The reload that follows
// brings the server's view. Unchanged when the turn is already there or
// the server's answer lacks the question.
export function insertPendingTurn(s: ConvertedSession, turn: Turn): ConvertedSession {
  if (typeof turn?.id !== "string" || typeof turn.parentTurnId !== "string" || typeof turn.q?.text !== "string") return s;
  const qid = questionId(turn.id);
  if (s.messages.some((m) => m.id === turn.id || m.id === qid)) return s;
  const parent = turn.parentTurnId === "0" ? null : turn.parentTurnId;
  if (parent !== null && !s.messages.some((m) => m.role === "assistant" && m.id === parent)) return s;
  const createdAt = typeof turn.createdAt === "number" ? turn.createdAt : Date.now();
  const pending: AnswerMessage = {
    id: turn.id,
    turnId: turn.id,
    role: "assistant",
    createdAt,
    blocks: [],
    status: "pending",
    parent: qid,
    selectedChild: null,
  };
  const messages: Message[] = s.messages.map((m) => (parent !== null && m.id === parent ? { ...m, selectedChild: qid } : m));
  messages.push(turnQuestion(turn), pending);
  return { ...s, rootId: parent === null ? qid : s.rootId, messages };
}
