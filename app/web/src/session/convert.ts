// Converted sessions: a session detail of the server (turns in a tree plus
// the visible path) turned into the flat message list the chat view draws.
// Every turn gives two messages, its question ("q:" + turn id) and its
// answer (the turn id), in the order of the turns' creation times.

import type { Answer, AttachmentRef, Block, Session, SessionDetail, Turn, Usage } from "../api/types";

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

// The question message of a turn.
export function turnQuestion(turn: Turn): QuestionMessage {
  return {
    id: questionId(turn.id),
    turnId: turn.id,
    role: "user",
    content: turn.q.text,
    files: files(turn.q.attachments),
    createdAt: turn.q.createdAt,
    parent: turn.parentTurnId === "0" ? null : turn.parentTurnId,
    selectedChild: turn.id,
  };
}

function isLive(status: AnswerViewStatus): boolean {
  return status === "pending" || status === "streaming";
}

// Whether `local` holds at least the blocks of `stored`, each the same or
// grown at the end of its text or thinking (as deltas grow them).
export function continuesBlocks(local: Block[], stored: Block[]): boolean {
  if (local.length < stored.length) return false;
  for (let i = 0; i < stored.length; i++) {
    const a = local[i] as Record<string, unknown>;
    const b = stored[i] as Record<string, unknown>;
    const keys = Object.keys(b);
    if (Object.keys(a).length !== keys.length) return false;
    for (const k of keys) {
      const x = a[k];
      const y = b[k];
      const grows = (k === "text" || k === "thinking") && typeof x === "string" && typeof y === "string";
      if (grows ? !x.startsWith(y) : !sameValue(x, y)) return false;
    }
  }
  return true;
}

// Deep equality of JSON-like values (what the server sends).
export function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const bo = b as Record<string, unknown>;
  const ao = a as Record<string, unknown>;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(bo, k) || !sameValue(ao[k], bo[k])) return false;
  }
  return true;
}

// `next`, or `prev` when it holds the same content: unchanged messages keep
// their identity, so the rows drawn from them are not drawn again.
function keepSame<T>(prev: T | undefined, next: T): T {
  return prev !== undefined && sameValue(prev, next) ? prev : next;
}

// Converts a session detail. With `prev` (the earlier conversion of the
// same session), messages whose content did not change are the objects of
// `prev`, as are the message list and the session entry when nothing in
// them changed; `prev` itself is returned when nothing changed at all.
export function convertSession(d: SessionDetail, prev?: ConvertedSession): ConvertedSession {
  const turns = [...d.turns].sort((a, b) => a.createdAt - b.createdAt);
  const path = d.path ?? [];
  const nextOnPath = new Map<string, string>();
  for (let i = 0; i + 1 < path.length; i++) nextOnPath.set(path[i], path[i + 1]);
  const old = prev && prev.id === d.session.id ? new Map(prev.messages.map((m) => [m.id, m])) : undefined;

  const messages: Message[] = [];
  for (const turn of turns) {
    const a = turn.answer;
    const qid = questionId(turn.id);
    messages.push(keepSame<Message>(old?.get(qid), turnQuestion(turn)));
    const next = nextOnPath.get(turn.id);
    const before = old?.get(turn.id);
    const status = answerStatusOf(turn.answer);
    let blocks = a?.blocks ?? [];
    // An answer still coming keeps the blocks the feed has already brought
    // when they continue what the server has stored so far.
    if (before?.role === "assistant" && isLive(before.status) && isLive(status) && continuesBlocks(before.blocks, blocks)) {
      blocks = before.blocks;
    }
    messages.push(
      keepSame<Message>(before, {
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
        blocks,
        status,
        parent: qid,
        selectedChild: next !== undefined ? questionId(next) : null,
      }),
    );
  }
  const out: ConvertedSession = {
    id: d.session.id,
    session: d.session,
    readOnly: d.readOnly,
    rootId: path.length > 0 ? questionId(path[0]) : null,
    messages,
  };
  if (!prev || prev.id !== out.id) return out;
  if (prev.messages.length === messages.length && messages.every((m, i) => m === prev.messages[i])) out.messages = prev.messages;
  out.session = keepSame(prev.session, out.session);
  if (out.messages === prev.messages && out.session === prev.session && out.readOnly === prev.readOnly && out.rootId === prev.rootId) {
    return prev;
  }
  return out;
}

export function messageById(s: ConvertedSession, id: string): Message | undefined {
  return s.messages.find((m) => m.id === id);
}

// The visible conversation: from the root along selected children.
// Memoised: the same message list and root give the same array, and a list
// that differs from the last one only in message contents (the same ids and
// links at the same places, as while an answer streams) is answered from
// the last result without walking the tree again.
export function visibleMessages(s: ConvertedSession): Message[] {
  const hit = visibleCache.get(s.messages);
  if (hit && hit.rootId === s.rootId) return hit.out;
  const out = (last && sameShape(last, s) ? patchVisible(last, s.messages) : null) ?? walkVisible(s);
  const entry = { messages: s.messages, rootId: s.rootId, out };
  visibleCache.set(s.messages, entry);
  last = entry;
  return out;
}

interface VisibleEntry {
  messages: Message[];
  rootId: string | null;
  out: Message[];
}

const visibleCache = new WeakMap<Message[], VisibleEntry>();
let last: VisibleEntry | null = null;

function walkVisible(s: ConvertedSession): Message[] {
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

// Whether `s` has the ids, parents and selected children of `e` at the same
// places (so its visible path is the same one).
function sameShape(e: VisibleEntry, s: ConvertedSession): boolean {
  if (e.rootId !== s.rootId || e.messages.length !== s.messages.length) return false;
  for (let i = 0; i < s.messages.length; i++) {
    const a = e.messages[i];
    const b = s.messages[i];
    if (a !== b && (a.id !== b.id || a.selectedChild !== b.selectedChild || a.parent !== b.parent)) return false;
  }
  return true;
}

// The last visible path with the messages of `messages` that replaced its
// ones; the old array when none did.
function patchVisible(e: VisibleEntry, messages: Message[]): Message[] {
  let changed: Map<string, Message> | null = null;
  for (let i = 0; i < messages.length; i++) {
    if (messages[i] !== e.messages[i]) (changed ??= new Map()).set(messages[i].id, messages[i]);
  }
  if (!changed) return e.out;
  let out: Message[] | null = null;
  for (let i = 0; i < e.out.length; i++) {
    const m = changed.get(e.out[i].id);
    if (m) (out ??= e.out.slice())[i] = m;
  }
  return out ?? e.out;
}

export interface Versions {
  ids: string[]; // the messages sharing the parent, in list order
  index: number; // position of the message among them (from 0)
}

export function versionsOf(s: ConvertedSession, message: Message): Versions {
  const ids = s.messages.filter((m) => m.role === message.role && m.parent === message.parent).map((m) => m.id);
  return { ids, index: ids.indexOf(message.id) };
}

// The versions of every message of the session, by message id, in one pass
// (what versionsOf gives for each).
export function allVersions(s: ConvertedSession): Map<string, Versions> {
  const groups = new Map<string, string[]>();
  for (const m of s.messages) {
    const k = `${m.role}\u0000${m.parent ?? ""}\u0000${m.parent === null ? 1 : 0}`;
    let g = groups.get(k);
    if (!g) groups.set(k, (g = []));
    g.push(m.id);
  }
  const out = new Map<string, Versions>();
  for (const ids of groups.values()) ids.forEach((id, index) => out.set(id, { ids, index }));
  return out;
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

// The questions to make the shown versions, from the root down, so that
// turn `turnId` is on the visible path: every question on the way from the
// root to the turn that is not the shown child of its parent (answers off
// the visible path have no shown child here, so their questions always
// count). Choosing them one after another is what the version switcher
// would do. Empty when the turn is shown already or not in the session.
export function selectionsToShow(s: ConvertedSession, turnId: string): string[] {
  const byId = new Map(s.messages.map((m) => [m.id, m]));
  const out: string[] = [];
  const seen = new Set<string>();
  let id: string | null = questionId(turnId);
  while (id !== null && !seen.has(id)) {
    seen.add(id);
    const q = byId.get(id);
    if (!q || q.role !== "user") return [];
    const parent = q.parent === null ? undefined : byId.get(q.parent);
    if (q.parent !== null && !parent) return [];
    const shown = parent === undefined ? s.rootId === q.id : parent.selectedChild === q.id;
    if (!shown) out.push(q.id);
    id = parent === undefined ? null : parent.parent;
  }
  return out.reverse();
}

// The answer that is still coming, if any: "pending" (no answer yet) or
// "streaming".
export function runningAnswer(s: ConvertedSession): AnswerMessage | undefined {
  for (const m of s.messages) {
    if (m.role === "assistant" && (m.status === "pending" || m.status === "streaming")) return m;
  }
  return undefined;
}
