// Read-aloud store: which answer is being read and whether its audio is
// still loading or already playing. One answer at a time; `messageId` null
// means nothing is read. Written only by src/voice/read_aloud.ts.
import { create } from "zustand";

export type ReadAloudPhase = "idle" | "loading" | "playing";

export interface ReadAloudState {
  messageId: string | null;
  phase: ReadAloudPhase;
}

export const useReadAloud = create<ReadAloudState>(() => ({ messageId: null, phase: "idle" }));

// The phase of one answer's read-aloud ("idle" for every answer but the one read).
export function readAloudPhaseOf(s: ReadAloudState, messageId: string): ReadAloudPhase {
  return s.messageId === messageId ? s.phase : "idle";
}
