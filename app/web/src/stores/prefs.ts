// Preferences store: the user's choices, loaded from browser storage and
// the start-up snapshot. (Skeleton: loading/saving logic belongs here.)
import { create } from "zustand";
import type { Locale } from "../locale";

export type ThemePreference = "light" | "dark" | "system";
export type TtsVoice = "stella" | "tide";
export interface StoredLocation {
  region: string;
  province?: string;
  city?: string;
}

export interface PrefsState {
  apiKey: null | "managed-by-chatsvr";
  locale: Locale;
  location: StoredLocation | null;
  themePreference: ThemePreference;
  ttsVoice: TtsVoice;
  thinking: boolean;
  search: boolean;
  safetyCheck: boolean;
  autoStart: boolean;
  autoStartSupported: boolean;
  siderCollapsed: boolean;
  siderWidth: number;
}

export const usePrefs = create<PrefsState>(() => ({
  apiKey: null,
  locale: "zh-CN",
  location: null,
  themePreference: "system",
  ttsVoice: "stella",
  thinking: false,
  search: false,
  safetyCheck: true,
  autoStart: false,
  autoStartSupported: false,
  siderCollapsed: false,
  siderWidth: 261,
}));
