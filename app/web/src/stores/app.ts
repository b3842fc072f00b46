// Application store: readiness, the session list, converted sessions and
// which sessions stream. (Skeleton: actions belong here.)
import { create } from "zustand";
import type { PairingView, SessionView } from "../api/types";

export interface AppState {
  ready: boolean;
  initError: boolean;
  importingHistory: boolean;
  sessions: SessionView[];
  sessionCache: Record<string, unknown>;
  sessionLoadErrors: Record<string, boolean>;
  activeId: string | null; // null = new chat
  streaming: Record<string, true>;
  server: PairingView;
  officialBaseUrl: string;
}

export const useApp = create<AppState>(() => ({
  ready: false,
  initError: false,
  importingHistory: false,
  sessions: [],
  sessionCache: {},
  sessionLoadErrors: {},
  activeId: null,
  streaming: {},
  server: { paired: false, url: "", deviceId: "", kind: "" },
  officialBaseUrl: "",
}));
