// Components that show catalogue texts call useLocale() so that they draw
// again when the user changes the language.
import { usePrefs } from "../stores/prefs";
import type { Locale } from "../locale";

export function useLocale(): Locale {
  return usePrefs((s) => s.locale);
}
