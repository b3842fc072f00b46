// The open session in the address: "/chat/<id>" while a session is open,
// "/" for the new chat. A reload therefore comes back to the same session,
// and the browser's back and forward buttons move between sessions.
import { useApp } from "./stores/app";
import { setActive } from "./stores/app_actions";

const PREFIX = "/chat/";

export function sessionIdFromPath(pathname: string): string | null {
  if (!pathname.startsWith(PREFIX)) return null;
  const rest = pathname.slice(PREFIX.length);
  if (!rest || rest.includes("/")) return null;
  try {
    return decodeURIComponent(rest);
  } catch {
    return null;
  }
}

export function pathForSession(id: string | null): string {
  return id === null ? "/" : PREFIX + encodeURIComponent(id);
}

let started = false;

// Opens the session named by the address and from then on keeps the
// address and the open session in step. Called once the snapshot is in.
export function startRouting(): void {
  if (started) return;
  started = true;
  const initial = sessionIdFromPath(window.location.pathname);
  if (initial !== null) setActive(initial);
  useApp.subscribe((s, prev) => {
    if (s.activeId === prev.activeId) return;
    const path = pathForSession(s.activeId);
    if (window.location.pathname === path) return;
    try {
      window.history.pushState(null, "", path + window.location.search + window.location.hash);
    } catch {
      // a sandboxed page without history: the address stays
    }
  });
  window.addEventListener("popstate", () => {
    const id = sessionIdFromPath(window.location.pathname);
    if (id !== useApp.getState().activeId) setActive(id);
  });
}
