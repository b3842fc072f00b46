// Wire types of the local API: the JSON the server sends and accepts.
// Optional members are the ones the server leaves out when empty.

import type { BackupStatus } from "./backups";

export interface AttachmentRef {
  id?: string;
  blobId?: string;
  name: string;
  mime: string;
  size: number;
  isImage?: boolean;
}

export interface Question {
  text: string;
  attachments?: AttachmentRef[];
  createdAt: number;
}

export interface Usage {
  input_tokens?: number;
  output_tokens?: number;
  cache_creation_input_tokens?: number;
  cache_read_input_tokens?: number;
  [k: string]: unknown;
}

// One content block of an answer, as the LLM service streamed it. The
// server stores blocks without interpreting them; members depend on `type`
// ("text", "thinking", "server_tool_use", "web_search_tool_result", ...).
export interface Block {
  type?: string;
  text?: string;
  thinking?: string;
  signature?: string;
  citations?: unknown[];
  [k: string]: unknown;
}

export type AnswerStatus = "streaming" | "done" | "aborted" | string;

export interface Answer {
  status: AnswerStatus;
  stopReason?: string;
  blocks: Block[];
  usage?: Usage;
  model?: string;
  thinking?: boolean;
  search?: boolean;
  latestReminder?: string;
  title?: string;
  durationMs?: number;
  createdAt: number;
}

export interface Turn {
  id: string;
  parentTurnId: string; // "0" at the root of the tree
  q: Question;
  createdAt: number;
  answer?: Answer;
}

export interface Session {
  id: string;
  title: string;
  ownerDeviceId: string;
  createdAt: number;
  updatedAt: number;
  syncState?: "local" | "synced" | string;
}

export interface SessionDetail {
  session: Session;
  turns: Turn[];
  path: string[];
  readOnly: boolean;
  hasOpenTurn: boolean;
  localOutput?: unknown;
}

export type TransferState = "fragment" | "blocked" | "uploading" | "local" | "pending" | "synced";

export interface SessionView extends Session {
  readOnly: boolean;
  hasOpenTurn: boolean;
  transferState: TransferState;
  hasFragment: boolean;
  blockedReason?: string;
  blockedDetail?: string;
}

export interface PairingView {
  paired: boolean;
  url: string;
  deviceId: string;
  kind: string;
  // Why syncing currently fails (only while paired and failing):
  // "network", "server", "auth", "limit" or "sync", and the detail text.
  blocked?: string;
  blockedDetail?: string;
}

export interface SettingsView {
  hasKey: boolean;
  baseUrl: string;
  model: string;
  thinking: boolean;
  search: boolean;
  safetyCheck: boolean;
  autoStart: boolean;
  autoStartSupported: boolean;
  deviceName: string;
  deviceId?: string;
  server?: PairingView;
}

export interface Bootstrap {
  device: { id: string; name: string };
  settings: SettingsView;
  server: PairingView;
  officialBaseUrl: string;
  sessions: SessionView[];
}

// Events of the feed on /api/events. Unknown types are ignored by readers.
export type FeedEvent =
  | { type: "hello" }
  | { type: "turn_started"; sessionId: string; turnId: string }
  | { type: "block_start"; sessionId: string; turnId: string; index: number; block: Block }
  | { type: "delta"; sessionId: string; turnId: string; index: number; kind: string; text: string }
  | { type: "signature"; sessionId: string; turnId: string; index: number; signature: string }
  | { type: "citation"; sessionId: string; turnId: string; index: number; citation: unknown }
  | { type: "turn_finished"; sessionId: string; turnId: string; status?: string; answer?: Answer }
  | { type: "turn_preempted"; sessionId: string; turnId: string }
  | { type: "export_progress"; done: number; total: number; finished?: boolean; failed?: boolean }
  | { type: "backup_status"; status: BackupStatus }
  | { type: "error"; sessionId?: string; turnId?: string; message?: string }
  | { type: "session_updated" | "remote_changed" | "sessions_changed"; sessionId?: string }
  | { type: "session_deleted"; sessionId: string }
  | { type: "session_created"; sessionId: string }
  // Progress of indexing older history for search; done === total at the end.
  | { type: "search_indexing"; done: number; total: number };
