// Dialog store: the settings dialog (open, section) and the take-over
// dialog (open, text to prefill).
import { create } from "zustand";

export type SettingsSection = "general" | "account" | "sync" | "data";

export interface DialogsState {
  settingsOpen: boolean;
  settingsSection: SettingsSection;
  takeoverOpen: boolean;
  takeoverInitialUrl: string;
}

export const useDialogs = create<DialogsState>(() => ({
  settingsOpen: false,
  settingsSection: "general",
  takeoverOpen: false,
  takeoverInitialUrl: "",
}));

export function openSettings(section: SettingsSection): void {
  useDialogs.setState({ settingsOpen: true, settingsSection: section });
}

export function setSettingsSection(section: SettingsSection): void {
  useDialogs.setState({ settingsSection: section });
}

export function closeSettings(): void {
  useDialogs.setState({ settingsOpen: false });
}

export function openTakeover(initialUrl = ""): void {
  useDialogs.setState({ takeoverOpen: true, takeoverInitialUrl: initialUrl });
}

export function closeTakeover(): void {
  useDialogs.setState({ takeoverOpen: false });
}
