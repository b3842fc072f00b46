// The latest-reminder text sent with every question, regenerate and edit:
// date, weekday, place, "Web" and the UI language's name, joined with ",".

import { t } from "../i18n";
import type { Locale } from "../locale";
import type { StoredLocation } from "../storage/browser_storage";
import { cityOf, provinceOf } from "./china";
import { regionName } from "./regions";
import { usePrefs } from "../stores/prefs";

// The location's name for the reminder: in the Chinese UI for region "CN"
// the city's name, else the province's, else the region's; otherwise the
// region's name in the UI language; "" without a location.
export function locationName(loc: StoredLocation | null, locale: Locale): string {
  if (!loc) return "";
  if (locale === "zh-CN" && loc.region === "CN") {
    if (loc.province && loc.city) {
      const c = cityOf(loc.province, loc.city);
      if (c) return c.zh;
    }
    if (loc.province) {
      const p = provinceOf(loc.province);
      if (p) return p.zh;
    }
  }
  return regionName(loc.region, locale);
}

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

export function latestReminder(now: Date, locale: Locale, loc: StoredLocation | null): string {
  const date = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  const weekday = new Intl.DateTimeFormat(locale, { weekday: "long" }).format(now);
  return [date, weekday, locationName(loc, locale), "Web", t("latestReminderLanguage", undefined, locale)].join(",");
}

// The reminder for a question sent now, with the user's current locale and
// location.
export function currentLatestReminder(now: Date = new Date()): string {
  const p = usePrefs.getState();
  return latestReminder(now, p.locale, p.location);
}
