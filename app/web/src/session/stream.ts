// Live changes of an answer from the event feed, applied to a converted
// session. Each function returns a new session object in which only the
// affected answer (and its block list) is new; the session is returned
// unchanged when it has no answer with that turn id.

import type { Answer, Block, Turn } from "../api/types";
import { answerStatusOf, continuesBlocks, questionId, turnQuestion, type AnswerMessage, type ConvertedSession, type Message } from "./convert";

// Index of the answer of `turnId`, looked for from the end (where the
// running answer usually is); -1 when there is none.
function answerIndex(s: ConvertedSession, turnId: string): number {
  for (let i = s.messages.length - 1; i >= 0; i--) {
    const m = s.messages[i];
    if (m.role === "assistant" && m.id === turnId) return i;
  }
  return -1;
}

// Message lists made by withAnswerBlocks, each mapped to the list its chain
// of such changes started from. Such a change keeps every message's links,
// usage and duration (only a running answer's blocks and status differ), so
// what depends on those alone, as the usage figures of the visible path do,
// is the same for a list and its base and is worked out once per base, not
// on every token.
const blocksOnly = new WeakMap<Message[], Message[]>();

// The list `messages` was made from by changes of answer blocks only, or
// `messages` itself.
export function blocksBase(messages: Message[]): Message[] {
  return blocksOnly.get(messages) ?? messages;
}

// The session with the answer of `turnId` given `blocks` and marked
// streaming; unchanged when it has no such answer.
export function withAnswerBlocks(s: ConvertedSession, turnId: string, blocks: Block[]): ConvertedSession {
  const i = answerIndex(s, turnId);
  if (i < 0) return s;
  const a = s.messages[i] as AnswerMessage;
  if (a.blocks === blocks && a.status === "streaming") return s;
  const messages = s.messages.slice();
  messages[i] = { ...a, blocks, status: "streaming" };
  blocksOnly.set(messages, blocksBase(s.messages));
  return { ...s, messages };
}

// The answer of `turnId` in `s`, looked for from the end; undefined when
// there is none.
export function answerOf(s: ConvertedSession, turnId: string): AnswerMessage | undefined {
  const i = answerIndex(s, turnId);
  return i < 0 ? undefined : (s.messages[i] as AnswerMessage);
}

function withAnswer(s: ConvertedSession, turnId: string, change: (blocks: readonly Block[]) => Block[]): ConvertedSession {
  const i = answerIndex(s, turnId);
  if (i < 0) return s;
  return withAnswerBlocks(s, turnId, change((s.messages[i] as AnswerMessage).blocks));
}

// Fills missing blocks before `index` with empty text blocks.
function padTo(blocks: Block[], index: number): void {
  while (blocks.length < index) blocks.push({ type: "text", text: "" });
}

// A feed event that changes the blocks of a running answer.
export type BlockChange =
  | { type: "block_start"; index: number; block: Block }
  | { type: "delta"; index: number; kind: string; text: string }
  | { type: "signature"; index: number; signature: string }
  | { type: "citation"; index: number; citation: unknown };

// A new block list with `c` applied (the input is not changed): a started
// block is a deep copy of the event's; a delta appends to `thinking` for
// kind "thinking", else to `text`; a signature goes on a thinking block, a
// citation onto the `citations` of a text block. Missing blocks before the
// index are empty text blocks, a missing block at it one of the kind the
// event needs.
export function changeBlocks(prev: readonly Block[], c: BlockChange): Block[] {
  const blocks = prev.slice();
  padTo(blocks, c.index);
  const i = c.index;
  switch (c.type) {
    case "block_start":
      blocks[i] = structuredClone(c.block);
      break;
    case "delta": {
      const member = c.kind === "thinking" ? "thinking" : "text";
      const cur = blocks[i] ?? { type: member, [member]: "" };
      const before = typeof cur[member] === "string" ? (cur[member] as string) : "";
      blocks[i] = { ...cur, [member]: before + c.text };
      break;
    }
    case "signature":
      blocks[i] = { ...(blocks[i] ?? { type: "thinking", thinking: "" }), signature: c.signature };
      break;
    case "citation": {
      const cur = blocks[i] ?? { type: "text", text: "" };
      const list = Array.isArray(cur.citations) ? cur.citations : [];
      blocks[i] = { ...cur, citations: [...list, structuredClone(c.citation)] };
      break;
    }
  }
  return blocks;
}

export function applyBlockStart(s: ConvertedSession, turnId: string, index: number, block: Block): ConvertedSession {
  return withAnswer(s, turnId, (b) => changeBlocks(b, { type: "block_start", index, block }));
}

export function applyDelta(s: ConvertedSession, turnId: string, index: number, kind: string, text: string): ConvertedSession {
  return withAnswer(s, turnId, (b) => changeBlocks(b, { type: "delta", index, kind, text }));
}

export function applySignature(s: ConvertedSession, turnId: string, index: number, signature: string): ConvertedSession {
  return withAnswer(s, turnId, (b) => changeBlocks(b, { type: "signature", index, signature }));
}

export function applyCitation(s: ConvertedSession, turnId: string, index: number, citation: unknown): ConvertedSession {
  return withAnswer(s, turnId, (b) => changeBlocks(b, { type: "citation", index, citation }));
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
export function insertPendingTurn(s: ConvertedSession, turn: Turn, flags: AnswerFlags = {}): ConvertedSession {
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
    thinking: flags.thinking,
    search: flags.search,
    parent: qid,
    selectedChild: null,
  };
  const messages: Message[] = s.messages.map((m) => (parent !== null && m.id === parent ? { ...m, selectedChild: qid } : m));
  messages.push(turnQuestion(turn), pending);
  return { ...s, rootId: parent === null ? qid : s.rootId, messages };
}

// The switches an answer was asked with.
export interface AnswerFlags {
  thinking?: boolean;
  search?: boolean;
}

// A running answer as the feed has brought it since its turn started, with
// the switches of the send when this page sent it.
export interface LiveAnswer extends AnswerFlags {
  blocks: Block[];
}

// The session with every answer that is still coming shown as the feed has
// brought it: the live blocks replace the stored ones when they continue
// them (the server's copy lags behind the feed); when the stored ones are
// ahead (events were lost), `adopt` is told, so that the caller continues
// from them. The switches of the send stand in for those the server's copy
// does not carry yet. Messages without a live answer keep their objects.
export function overlayLive(
  s: ConvertedSession,
  live: (turnId: string) => LiveAnswer | undefined,
  adopt: (turnId: string, blocks: Block[]) => void,
): ConvertedSession {
  let messages: Message[] | null = null;
  s.messages.forEach((m, i) => {
    if (m.role !== "assistant" || (m.status !== "pending" && m.status !== "streaming")) return;
    const l = live(m.turnId);
    if (!l) return;
    let blocks = m.blocks;
    if (continuesBlocks(l.blocks, m.blocks)) blocks = l.blocks;
    else adopt(m.turnId, m.blocks);
    const status = blocks.length > 0 ? "streaming" : m.status;
    const thinking = m.thinking ?? l.thinking;
    const search = m.search ?? l.search;
    if (blocks === m.blocks && status === m.status && thinking === m.thinking && search === m.search) return;
    (messages ??= s.messages.slice())[i] = { ...m, blocks, status, thinking, search };
  });
  return messages ? { ...s, messages } : s;
}
