// Converted sessions: a session detail of the server (turns in a tree plus
// the visible path) turned into the flat message list the chat view draws.
// Every turn gives two messages, its question ("q:" + turn id) and its
// answer (the turn id), in the order of the turns' creation times.

import type { Answer, AttachmentRef, Block, Session, SessionDetail, Usage } from "../api/types";

export interface MessageFile {
  id: string;
  name: string;
  size: number;
  isImage: boolean;
  mime: string;
}

export interface QuestionMessage {
  id: string; // "q:" + turn id
  turnId: string;
  role: "user";
  content: string;
  files: MessageFile[];
  createdAt: number;
  parent: string | null; // the parent turn's answer, null at the root
  selectedChild: string | null; // always the turn's own answer
}

export type AnswerViewStatus = "done" | "streaming" | "stopped" | "pending";

export interface AnswerMessage {
  id: string; // the turn id
  turnId: string;
  role: "assistant";
  createdAt: number;
  model?: string;
  thinking?: boolean;
  search?: boolean;
  usage?: Usage;
  durationMs?: number;
  stopReason?: string;
  blocks: Block[];
  status: AnswerViewStatus;
  parent: string; // its question
  selectedChild: string | null; // the next question on the visible path
}

export type Message = QuestionMessage | AnswerMessage;

export interface ConvertedSession {
  id: string;
  session: Session;
  readOnly: boolean;
  rootId: string | null; // "q:" + first turn of the path
  messages: Message[];
}

export function questionId(turnId: string): string {
  return "q:" + turnId;
}

// The turn id of a message id (question ids lose their "q:").
export function turnIdOf(messageId: string): string {
  return messageId.startsWith("q:") ? messageId.slice(2) : messageId;
}

function files(atts: AttachmentRef[] | undefined): MessageFile[] {
  return (atts ?? []).map((a) => ({
    id: a.id ?? a.blobId ?? "",
    name: a.name,
    size: a.size,
    isImage: a.isImage === true,
    mime: a.mime,
  }));
}

// "pending" without an answer; "done" and "streaming" as they are; any
// other status is "stopped".
export function answerStatusOf(answer: Answer | undefined): AnswerViewStatus {
  const st = answer?.status;
  if (st === undefined) return "pending";
  if (st === "done") return "done";
  if (st === "streaming") return "streaming";
  return "stopped";
}

export function convertSession(d: SessionDetail): ConvertedSession {
  const turns = [...d.turns].sort((a, b) => a.createdAt - b.createdAt);
  const path = d.path ?? [];
  const nextOnPath = new Map<string, string>();
  for (let i = 0; i + 1 < path.length; i++) nextOnPath.set(path[i], path[i + 1]);

  const messages: Message[] = [];
  for (const turn of turns) {
    const a = turn.answer;
    messages.push({
      id: questionId(turn.id),
      turnId: turn.id,
      role: "user",
      content: turn.q.text,
      files: files(turn.q.attachments),
      createdAt: turn.q.createdAt,
      parent: turn.parentTurnId === "0" ? null : turn.parentTurnId,
      selectedChild: turn.id,
    });
    const next = nextOnPath.get(turn.id);
    messages.push({
      id: turn.id,
      turnId: turn.id,
      role: "assistant",
      createdAt: a?.createdAt ?? turn.createdAt,
      model: a?.model,
      thinking: a?.thinking,
      search: a?.search,
      usage: a?.usage,
      durationMs: a?.durationMs,
      stopReason: a?.stopReason,
      blocks: a?.blocks ?? [],
      status: answerStatusOf(turn.answer),
      parent: questionId(turn.id),
      selectedChild: next !== undefined ? questionId(next) : null,
    });
  }
  return {
    id: d.session.id,
    session: d.session,
    readOnly: d.readOnly,
    rootId: path.length > 0 ? questionId(path[0]) : null,
    messages,
  };
}

export function messageById(s: ConvertedSession, id: string): Message | undefined {
  return s.messages.find((m) => m.id === id);
}

// The visible conversation: from the root along selected children.
export function visibleMessages(s: ConvertedSession): Message[] {
  const byId = new Map(s.messages.map((m) => [m.id, m]));
  const out: Message[] = [];
  const seen = new Set<string>();
  let id = s.rootId;
  while (id !== null && !seen.has(id)) {
    const m = byId.get(id);
    if (!m) break;
    seen.add(id);
    out.push(m);
    id = m.selectedChild;
  }
  return out;
}

export interface Versions {
  ids: string[]; // the messages sharing the parent, in list order
  index: number; // position of the message among them (from 0)
}

export function versionsOf(s: ConvertedSession, message: Message): Versions {
  const ids = s.messages.filter((m) => m.role === message.role && m.parent === message.parent).map((m) => m.id);
  return { ids, index: ids.indexOf(message.id) };
}

// The session with `id` made the shown child of its parent (or the root):
// the view switches at once while the server is told.
export function selectLocally(s: ConvertedSession, id: string): ConvertedSession {
  const m = messageById(s, id);
  if (!m) return s;
  if (m.parent === null) return { ...s, rootId: id };
  return {
    ...s,
    messages: s.messages.map((x) => (x.id === m.parent ? { ...x, selectedChild: id } : x)),
  };
}

// The answer that is still coming, if any: "pending" (no answer yet) or
// "streaming".
export function runningAnswer(s: ConvertedSession): AnswerMessage | undefined {
  for (const m of s.messages) {
    if (m.role === "assistant" && (m.status === "pending" || m.status === "streaming")) return m;
  }
  return undefined;
}
