// The message catalogue: two tables with the same keys, "zh-CN" (the
// reference) and "en-US", merged from one file per screen under catalog/.
// `t` looks a key up in the current locale and replaces every "{name}" by
// the parameter of that name (strings and numbers; unknown placeholders
// stay as they are). MessageKey is the union of all keys, so a misspelled
// key is a type error.

import * as app from "./catalog/app";
import * as common from "./catalog/common";
import * as composer from "./catalog/composer";
import * as data from "./catalog/data";
import * as render from "./catalog/render";
import * as search from "./catalog/search";
import * as settings from "./catalog/settings";
import * as sync from "./catalog/sync";
import * as takeover from "./catalog/takeover";
import * as voice from "./catalog/voice";
import type { Locale } from "../locale";

// Add one line per catalogue file here (both tables).
const zhCN = {
  ...common.zhCN,
  ...app.zhCN,
  ...settings.zhCN,
  ...composer.zhCN,
  ...voice.zhCN,
  ...render.zhCN,
  ...data.zhCN,
  ...takeover.zhCN,
  ...sync.zhCN,
  ...search.zhCN,
};
const enUS: Record<keyof typeof zhCN, string> = {
  ...common.enUS,
  ...app.enUS,
  ...settings.enUS,
  ...composer.enUS,
  ...voice.enUS,
  ...render.enUS,
  ...data.enUS,
  ...takeover.enUS,
  ...sync.enUS,
  ...search.enUS,
};

export type MessageKey = keyof typeof zhCN;
export type MessageParams = Record<string, string | number>;

export const catalogs: Record<Locale, Record<MessageKey, string>> = { "zh-CN": zhCN, "en-US": enUS };

let current: Locale = "zh-CN";

// Sets the locale used by `t`; the preferences store calls it whenever the
// user's choice changes (components re-render from that store).
export function setCatalogLocale(locale: Locale): void {
  current = locale;
}

export function format(text: string, params?: MessageParams): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const v = params[name];
    return typeof v === "string" || typeof v === "number" ? String(v) : whole;
  });
}

export function t(key: MessageKey, params?: MessageParams, locale: Locale = current): string {
  return format(catalogs[locale][key] ?? catalogs["zh-CN"][key] ?? key, params);
}
