// Side panel store: the web sources shown beside the conversation and the
// key of the element that opened them (an answer's search step or summary).
// Opening with the key that is already open closes the panel.
import { create } from "zustand";
import type { Source } from "../render/sources";

export interface SidePanelState {
  openerKey: string | null; // null = closed
  sources: Source[];
}

export const useSidePanel = create<SidePanelState>(() => ({ openerKey: null, sources: [] }));

export function toggleSidePanel(key: string, sources: Source[]): void {
  if (useSidePanel.getState().openerKey === key) closeSidePanel();
  else useSidePanel.setState({ openerKey: key, sources });
}

export function closeSidePanel(): void {
  useSidePanel.setState({ openerKey: null, sources: [] });
}
