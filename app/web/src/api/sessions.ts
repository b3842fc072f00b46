// Session operations of the local API.
import { request } from "./request";
import type { SessionDetail, SessionView, Turn } from "./types";

const enc = encodeURIComponent;

export async function listSessions(): Promise<SessionView[]> {
  const r = await request<{ sessions: SessionView[] }>("GET", "/api/sessions");
  return r.sessions ?? [];
}

export function getSession(id: string): Promise<SessionDetail> {
  return request<SessionDetail>("GET", `/api/sessions/${enc(id)}`);
}

export async function createSession(): Promise<string> {
  const r = await request<{ id: string }>("POST", "/api/sessions", { body: {} });
  return r.id;
}

export async function renameSession(id: string, title: string): Promise<void> {
  await request("PATCH", `/api/sessions/${enc(id)}`, { body: { title } });
}

export async function deleteSession(id: string): Promise<void> {
  await request("DELETE", `/api/sessions/${enc(id)}`);
}

// The bodies of POST /api/sessions/{id}/turns: a new question, a retry of an
// answer, or an edit of a question.
export type TurnRequest =
  | { text: string; attachmentIds: string[]; latestReminder: string }
  | { retryOf: string; latestReminder: string }
  | { editOf: string; text: string; latestReminder: string };

// Returns the new turn (without answer) as the server answers it.
export async function postTurn(sessionId: string, body: TurnRequest): Promise<Turn> {
  return await request<Turn>("POST", `/api/sessions/${enc(sessionId)}/turns`, { body });
}

export async function stopTurn(sessionId: string, turnId: string): Promise<void> {
  await request("POST", `/api/sessions/${enc(sessionId)}/turns/${enc(turnId)}/stop`);
}

export async function selectVersion(sessionId: string, turnId: string): Promise<void> {
  await request("POST", `/api/sessions/${enc(sessionId)}/select`, { body: { turnId } });
}
