// Small chat-history exports for tests and benchmarks: documents with the
// members the reader requires, and the entry list of a whole archive
// (manifest, conversations with their files, index) ready for makeZip.
import type { ZipSpec } from "./make_zip";

export const TS = "2025-03-01T08:30:00.250Z";
export const TS_MS = Date.UTC(2025, 2, 1, 8, 30, 0, 250);

type Obj = Record<string, unknown>;

export function fileRecord(id: string, name: string, exportPath: string | null, isImage = true, size = 4): Obj {
  return {
    id,
    file_name: name,
    file_size: size,
    token_usage: null,
    inserted_at: TS,
    export_path: exportPath,
    is_image: isImage,
    width: isImage ? 1 : null,
    height: isImage ? 1 : null,
  };
}

export function message(id: number, parent: number | null, role: "USER" | "ASSISTANT", fragments: Obj[], more: Obj = {}): Obj {
  return {
    id,
    parent_id: parent,
    role,
    status: "FINISHED",
    thinking_enabled: false,
    search_enabled: false,
    accumulated_token_usage: 0,
    inserted_at: TS,
    fragments,
    ...more,
  };
}

export const ask = (id: number, parent: number | null, text: string, files: Obj[] = []): Obj =>
  message(id, parent, "USER", [{ type: "REQUEST", content: text }, ...(files.length ? [{ type: "FILE", files }] : [])]);

export const reply = (id: number, parent: number, text: string, more: Obj = {}): Obj =>
  message(id, parent, "ASSISTANT", [{ type: "RESPONSE", content: text }], more);

export function conversation(id: string, messages: Obj[], current = messages.length ? (messages.at(-1)!.id as number) : 0, title: string | null = `t-${id}`): Obj {
  return { id, title, current_message_id: current, inserted_at: TS, updated_at: TS, messages };
}

export interface FixtureConversation {
  doc: Obj;
  files?: { name: string; data: Uint8Array | string; method?: 0 | 8 }[];
}

// The entries of an export: manifest, (user.json), conversations each
// followed by their files, and the index listing every conversation.
export function exportEntries(convs: FixtureConversation[], opts: { user?: boolean; version?: unknown } = {}): ZipSpec[] {
  const out: ZipSpec[] = [{ name: "manifest.json", data: JSON.stringify({ export_format_version: opts.version ?? 3 }) }];
  if (opts.user) out.push({ name: "user.json", data: JSON.stringify({ name: "me" }) });
  for (const c of convs) {
    out.push({ name: `chat_sessions/${c.doc.id as string}.json`, data: JSON.stringify(c.doc) });
    for (const f of c.files ?? []) out.push({ name: f.name, data: f.data, method: f.method });
  }
  out.push({ name: "chat_session_index.json", data: JSON.stringify(convs.map((c) => indexEntry(c.doc))) });
  return out;
}

export function indexEntry(doc: Obj): Obj {
  return {
    id: doc.id,
    title: doc.title,
    message_count: (doc.messages as unknown[]).length,
    inserted_at: TS,
    updated_at: TS,
  };
}
