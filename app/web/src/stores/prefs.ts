// Preferences store: the user's choices. Browser-kept ones (locale,
// location, theme, voice, side bar) are loaded from storage when the module
// loads and written back by their setters; server-kept ones (key marker,
// switches, auto start) come from the start-up snapshot and the settings
// answers.
import { create } from "zustand";
import type { SettingsView } from "../api/types";
import { setCatalogLocale } from "../i18n";
import type { Locale } from "../locale";
import {
  parseLocale,
  parseLocation,
  parseSiderCollapsed,
  parseSiderWidth,
  parseTheme,
  parseTtsVoice,
  readStorage,
  STORAGE_KEYS,
  writeStorage,
  type StoredLocation,
  type ThemePreference,
  type TtsVoice,
} from "../storage/browser_storage";
import { applyTheme } from "../theme";

export type { StoredLocation, ThemePreference, TtsVoice };

export const API_KEY_MARKER = "managed-by-chatsvr";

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
  deviceName: string;
  siderCollapsed: boolean;
  siderWidth: number;
}

export function browserLanguage(): string {
  try {
    return navigator.language ?? "";
  } catch {
    return "";
  }
}

// The preferences as browser storage gives them now.
export function loadStoredPrefs(): Pick<
  PrefsState,
  "locale" | "location" | "themePreference" | "ttsVoice" | "siderCollapsed" | "siderWidth"
> {
  const lang = browserLanguage();
  return {
    locale: parseLocale(readStorage(STORAGE_KEYS.locale), lang),
    location: parseLocation(readStorage(STORAGE_KEYS.location), lang),
    themePreference: parseTheme(readStorage(STORAGE_KEYS.theme)),
    ttsVoice: parseTtsVoice(readStorage(STORAGE_KEYS.ttsVoice)),
    siderCollapsed: parseSiderCollapsed(readStorage(STORAGE_KEYS.siderCollapsed)),
    siderWidth: parseSiderWidth(readStorage(STORAGE_KEYS.siderWidth)),
  };
}

const stored = loadStoredPrefs();
setCatalogLocale(stored.locale);

export const usePrefs = create<PrefsState>(() => ({
  apiKey: null,
  ...stored,
  thinking: false,
  search: false,
  safetyCheck: true,
  autoStart: false,
  autoStartSupported: false,
  deviceName: "",
}));

// Document language = UI locale (the X-Language header reads it).
export function applyLocale(locale: Locale): void {
  setCatalogLocale(locale);
  try {
    document.documentElement.lang = locale;
  } catch {
    // no document (tests without DOM)
  }
}

export function setLocale(locale: Locale): void {
  writeStorage(STORAGE_KEYS.locale, locale);
  applyLocale(locale);
  usePrefs.setState({ locale });
}

export function setThemePreference(pref: ThemePreference): void {
  writeStorage(STORAGE_KEYS.theme, pref === "system" ? null : pref);
  usePrefs.setState({ themePreference: pref });
  applyTheme(pref);
}

export function setLocation(location: StoredLocation | null): void {
  writeStorage(STORAGE_KEYS.location, location ? JSON.stringify(location) : null);
  usePrefs.setState({ location });
}

export function setTtsVoice(voice: TtsVoice): void {
  writeStorage(STORAGE_KEYS.ttsVoice, voice === "tide" ? "tide" : null);
  usePrefs.setState({ ttsVoice: voice });
}

export function setSiderCollapsed(collapsed: boolean): void {
  writeStorage(STORAGE_KEYS.siderCollapsed, collapsed ? "true" : "false");
  usePrefs.setState({ siderCollapsed: collapsed });
}

// Sets the width for the running page; `persist` also stores it (at the
// end of a drag, not on every move).
export function setSiderWidth(width: number, persist: boolean): void {
  usePrefs.setState({ siderWidth: width });
  if (persist) writeStorage(STORAGE_KEYS.siderWidth, String(width));
}

// Server-kept preferences from a settings view or the snapshot's settings.
export function applyServerSettings(s: Partial<SettingsView>): void {
  const next: Partial<PrefsState> = {};
  if (s.hasKey !== undefined) next.apiKey = s.hasKey ? API_KEY_MARKER : null;
  if (s.thinking !== undefined) next.thinking = s.thinking;
  if (s.search !== undefined) next.search = s.search;
  if (s.safetyCheck !== undefined) next.safetyCheck = s.safetyCheck;
  if (s.autoStart !== undefined) next.autoStart = s.autoStart;
  if (s.autoStartSupported !== undefined) next.autoStartSupported = s.autoStartSupported;
  if (s.deviceName !== undefined) next.deviceName = s.deviceName;
  usePrefs.setState(next);
}
