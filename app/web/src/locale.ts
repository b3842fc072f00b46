// Interface languages of the client and the choice made when the user has
// not picked one. Pure functions; no access to browser globals here.

export type Locale = "zh-CN" | "en-US";

// The language used when nothing valid is stored: simplified Chinese for a
// browser whose language tag begins with "zh", English otherwise (including
// an unknown browser language).
export function defaultLocale(browserLanguage: string | null | undefined): Locale {
  return browserLanguage?.startsWith("zh") ? "zh-CN" : "en-US";
}

// The one-line notice shown while the client is starting.
export function loadingNotice(locale: Locale): string {
  return locale === "zh-CN" ? "客户端正在加载…" : "The client is loading…";
}
