// One exported conversation: its checks and its conversion into the messages
// of an import document (a flat list that points to parents, with the
// selected child of every message set so that the path to the message shown
// last is the selected branch).
import type { Block } from "../api/types";
import { has, isBool, isConversationId, isNat, isObj, isStr, isStrOrNull, parseTimestamp, type Obj } from "./checks";
import { BackupError, incomplete } from "./errors";
import { answerBlocks, validFragments, type FileRecord } from "./fragments";

// A file of a question, still keyed by the export's file id (the upload
// replaces it with an attachment id).
export interface ArchiveFile {
  fileId: string;
  name: string;
  size: number;
  isImage: boolean;
}

interface MessageBase {
  id: string;
  createdAt: number;
  parentId: string | null;
  selectedChildId: string | null;
}

export interface UserMessage extends MessageBase {
  role: "user";
  content: string;
  files: ArchiveFile[];
}

export type AnswerStatus = "done" | "error" | "stopped";

export interface AssistantMessage extends MessageBase {
  role: "assistant";
  blocks: Block[];
  status: AnswerStatus;
  thinking: boolean;
  search: boolean;
}

export type ArchiveMessage = UserMessage | AssistantMessage;

export interface Conversation {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messages: ArchiveMessage[]; // in id order
}

const STATUS: Record<string, AnswerStatus> = {
  FINISHED: "done",
  CONTENT_FILTER: "done",
  FAILED: "error",
  CONTEXT_LENGTH_EXCEEDED: "error",
  TIMEOUT: "error",
  INCOMPLETE: "stopped",
  WIP: "stopped",
};

function timestamp(v: unknown, what: string): number {
  const t = parseTimestamp(v);
  if (t === null) incomplete(`${what}: bad timestamp`);
  return t;
}

interface RawMessage {
  id: number;
  parent_id: number | null;
  role: "USER" | "ASSISTANT";
  status: string;
  thinking_enabled: boolean;
  search_enabled: boolean;
  createdAt: number;
  fragments: unknown[];
}

function checkMessage(v: unknown): RawMessage {
  if (!isObj(v)) incomplete("message is not an object");
  const ok =
    isNat(v.id) &&
    (v.parent_id === null || isNat(v.parent_id)) &&
    has(v, "parent_id") &&
    (v.role === "USER" || v.role === "ASSISTANT") &&
    isStr(v.status) &&
    has(STATUS, v.status) &&
    isBool(v.thinking_enabled) &&
    isBool(v.search_enabled) &&
    isNat(v.accumulated_token_usage) &&
    Array.isArray(v.fragments);
  if (!ok) incomplete(`message ${String(v.id)}: bad member`);
  return { ...(v as unknown as RawMessage), createdAt: timestamp(v.inserted_at, `message ${String(v.id)}`) };
}

function branches(detail: string): never {
  throw new BackupError("backupInvalidBranches", detail);
}

// Checks and converts one conversation file read from the entry
// "chat_sessions/" + entryId + ".json". `claims` maps every image export
// path claimed so far (across the archive) to its file id, and is extended
// by this conversation's images.
export function convertConversation(doc: unknown, entryId: string, claims: Map<string, string>): Conversation {
  if (!isObj(doc)) incomplete("conversation is not an object");
  const c = doc as Obj;
  if (!isConversationId(c.id) || c.id.normalize("NFC") !== entryId) incomplete("conversation id differs from its entry");
  if (!isStrOrNull(c.title) || !has(c, "title")) incomplete("bad title");
  if (!isNat(c.current_message_id)) incomplete("bad current_message_id");
  const createdAt = timestamp(c.inserted_at, "conversation");
  const updatedAt = timestamp(c.updated_at, "conversation");
  if (!Array.isArray(c.messages)) incomplete("messages is not an array");
  const raw = c.messages.map(checkMessage).sort((a, b) => a.id - b.id);

  const byId = new Map<number, ArchiveMessage>();
  const parentOf = new Map<number, number | null>();
  const out: ArchiveMessage[] = [];
  for (const m of raw) {
    if (byId.has(m.id)) branches(`message ${m.id} repeated`);
    let parent: ArchiveMessage | undefined;
    if (m.parent_id === null) {
      if (m.role !== "USER") branches(`message ${m.id}: root is not a question`);
    } else {
      parent = byId.get(m.parent_id);
      if (!parent) branches(`message ${m.id}: parent ${m.parent_id} not found`);
      if ((parent.role === "user") === (m.role === "USER")) branches(`message ${m.id}: same role as its parent`);
    }
    const frags = validFragments(m.fragments);
    const base: MessageBase = {
      id: String(m.id),
      createdAt: m.createdAt,
      parentId: parent ? parent.id : null,
      selectedChildId: null,
    };
    let conv: ArchiveMessage;
    if (m.role === "USER") {
      const files: ArchiveFile[] = [];
      for (const { f } of frags) {
        if (f.type !== "FILE") continue;
        for (const r of f.files as FileRecord[]) {
          files.push({ fileId: r.id, name: r.file_name, size: r.file_size, isImage: r.is_image });
        }
      }
      const content = frags
        .filter(({ f }) => f.type === "REQUEST")
        .map(({ f }) => f.content as string)
        .join("");
      conv = { ...base, role: "user", content, files };
    } else {
      conv = {
        ...base,
        role: "assistant",
        blocks: answerBlocks(base.id, frags, m.status === "CONTENT_FILTER"),
        status: STATUS[m.status],
        thinking: m.thinking_enabled,
        search: m.search_enabled,
      };
    }
    if (parent) parent.selectedChildId = conv.id;
    byId.set(m.id, conv);
    parentOf.set(m.id, m.parent_id);
    out.push(conv);
    claimImages(frags.filter(({ f }) => f.type === "FILE").flatMap(({ f }) => f.files as FileRecord[]), entryId, claims);
  }

  if (out.length > 0) {
    const current = byId.get(c.current_message_id);
    if (!current) branches("current message not found");
    current.selectedChildId = null;
    let childId = c.current_message_id;
    for (let p = parentOf.get(childId) ?? null; p !== null; p = parentOf.get(p) ?? null) {
      byId.get(p)!.selectedChildId = String(childId);
      childId = p;
    }
  }

  return { id: entryId, title: c.title ?? "", createdAt, updatedAt, messages: out };
}

// Claims the export paths of a conversation's images: each must lie in the
// conversation's own folder and belong to one file id only.
function claimImages(records: FileRecord[], convId: string, claims: Map<string, string>): void {
  const folder = `chat_sessions/${convId}_files/`;
  for (const r of records) {
    if (!r.is_image || r.export_path === null) continue;
    const path = r.export_path.normalize("NFC");
    if (!path.startsWith(folder) || path.length === folder.length) {
      throw new BackupError("backupInvalidFiles", `image path ${path} outside its conversation`);
    }
    const owner = claims.get(path);
    if (owner !== undefined && owner !== r.id) throw new BackupError("backupInvalidFiles", `image path ${path} claimed twice`);
    claims.set(path, r.id);
  }
}
