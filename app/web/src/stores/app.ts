// Application store: readiness, the session list, converted sessions and
// which sessions stream. The actions that change it live in app_actions.ts.
import { create } from "zustand";
import type { PairingView, SessionView } from "../api/types";
import type { ConvertedSession } from "../session/convert";

export interface AppState {
  ready: boolean;
  initError: boolean;
  // The start-up snapshot was refused (401): the page was opened without
  // the link that carries the token.
  initDenied: boolean;
  importingHistory: boolean;
  sessions: SessionView[]; // newest `updatedAt` first
  sessionCache: Record<string, ConvertedSession>;
  sessionLoadErrors: Record<string, boolean>;
  activeId: string | null; // null = new chat
  streaming: Record<string, true>;
  server: PairingView;
  officialBaseUrl: string;
  deviceId: string; // this device's id (owner of local sessions)
  // The event feed: "live" while connected (or not opened yet);
  // "reconnecting" while it is being connected again; "denied" when the
  // server refuses this page (its cookie is gone: only the token link
  // admits it again).
  feed: "live" | "reconnecting" | "denied";
}

export const useApp = create<AppState>(() => ({
  ready: false,
  initError: false,
  initDenied: false,
  importingHistory: false,
  sessions: [],
  sessionCache: {},
  sessionLoadErrors: {},
  activeId: null,
  streaming: {},
  server: { paired: false, url: "", deviceId: "", kind: "" },
  officialBaseUrl: "",
  deviceId: "",
  feed: "live",
}));
