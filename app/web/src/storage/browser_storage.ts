// Browser storage of the client's own preferences: the keys, tolerant
// access (a storage that throws, e.g. when disabled, reads as empty and
// drops writes), and the validation of every stored value. The parse
// functions are pure: they take the raw text and give the value to use.

import { defaultLocale, type Locale } from "../locale";
import { isKnownRegion } from "../location/regions";
import { cityInProvince, isProvince } from "../location/china";

export const STORAGE_KEYS = {
  apiKey: "chat-demo:api-key",
  locale: "chat-demo:locale",
  location: "chat-demo:location",
  theme: "chat-demo:theme-preference",
  ttsVoice: "chat-demo:tts-voice",
  siderCollapsed: "chat-demo:sider-collapsed",
  siderWidth: "chat-demo:sider-width",
} as const;

export type ThemePreference = "light" | "dark" | "system";
export type TtsVoice = "stella" | "tide";

// A place chosen by the user: a two-letter region code, and for region "CN"
// a province and a city by administrative division code.
export interface StoredLocation {
  region: string;
  province?: string;
  city?: string;
}

export const SIDER_WIDTH_DEFAULT = 261;
export const SIDER_WIDTH_MIN = 200;
export const SIDER_WIDTH_MAX = 480;

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Writes the value, or removes the key for null. Failures are ignored.
export function writeStorage(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the preference lives for this page only
  }
}

export function parseLocale(raw: string | null, browserLanguage: string | null | undefined): Locale {
  return raw === "zh-CN" || raw === "en-US" ? raw : defaultLocale(browserLanguage);
}

export function parseTheme(raw: string | null): ThemePreference {
  return raw === "light" || raw === "dark" ? raw : "system";
}

export function parseTtsVoice(raw: string | null): TtsVoice {
  return raw === "tide" ? "tide" : "stella";
}

export function parseSiderCollapsed(raw: string | null): boolean {
  return raw === "true";
}

export function parseSiderWidth(raw: string | null): number {
  if (raw === null || raw.trim() === "") return SIDER_WIDTH_DEFAULT;
  const n = Number(raw);
  if (!Number.isFinite(n) || n < SIDER_WIDTH_MIN || n > SIDER_WIDTH_MAX) return SIDER_WIDTH_DEFAULT;
  return Math.round(n);
}

// A location as it may be stored: a known region; a province only with
// region "CN"; a city only together with a province it belongs to.
export function validLocation(v: unknown): StoredLocation | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const region = o.region;
  const province = o.province ?? undefined;
  const city = o.city ?? undefined;
  if (typeof region !== "string" || !isKnownRegion(region)) return null;
  if (province !== undefined && (typeof province !== "string" || region !== "CN" || !isProvince(province))) {
    return null;
  }
  if (city !== undefined && (typeof city !== "string" || province === undefined || !cityInProvince(province, city))) {
    return null;
  }
  const out: StoredLocation = { region };
  if (province !== undefined) out.province = province;
  if (city !== undefined) out.city = city;
  return out;
}

// The stored location as used with this browser: a Chinese-language browser
// picks a province and city, so only a Chinese location with a province is
// kept; any other browser picks a region, so only the region is kept.
export function parseLocation(raw: string | null, browserLanguage: string | null | undefined): StoredLocation | null {
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  const loc = validLocation(v);
  if (!loc) return null;
  if (browserLanguage?.startsWith("zh")) {
    return loc.region === "CN" && loc.province ? loc : null;
  }
  return { region: loc.region };
}
