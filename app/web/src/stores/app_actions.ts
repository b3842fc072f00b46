// Actions on the application store used across screens (the session list,
// the chat view, the composer). Integration point: implemented together
// with the application store.
import { useApp } from "./app";

export function markStreaming(sessionId: string, turnId: string): void {
  void turnId;
  useApp.setState((s) => ({ streaming: { ...s.streaming, [sessionId]: true } }));
}
export function unmarkStreaming(sessionId: string): void {
  useApp.setState((s) => {
    const next = { ...s.streaming };
    delete next[sessionId];
    return { streaming: next };
  });
}
// Reload of the session list (coalesced).
export async function reloadSessions(): Promise<void> {}
// Fetch, convert and cache one session.
export async function openSession(sessionId: string): Promise<void> {
  void sessionId;
}
// Make a session the open one (null = new chat).
export function setActive(sessionId: string | null): void {
  useApp.setState({ activeId: sessionId });
}
