// Region codes (ISO 3166-1 alpha-2) that a location may name, and their
// display names. Names come from the platform's region names in the UI
// language, except three that the client writes itself.

import type { Locale } from "../locale";

const CODES =
  "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ " +
  "CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR " +
  "GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP " +
  "KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT " +
  "MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW " +
  "SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG " +
  "UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW";

export const REGION_CODES: readonly string[] = CODES.split(" ");
const known = new Set(REGION_CODES);

export function isKnownRegion(code: string): boolean {
  return known.has(code);
}

const OWN_NAMES: Record<string, Record<Locale, string>> = {
  TW: { "zh-CN": "中国台湾", "en-US": "Taiwan, China" },
  HK: { "zh-CN": "中国香港", "en-US": "Hong Kong, China" },
  MO: { "zh-CN": "中国澳门", "en-US": "Macao, China" },
};

const displayNames = new Map<Locale, Intl.DisplayNames | null>();

function platformNames(locale: Locale): Intl.DisplayNames | null {
  if (!displayNames.has(locale)) {
    let dn: Intl.DisplayNames | null = null;
    try {
      dn = new Intl.DisplayNames([locale], { type: "region" });
    } catch {
      dn = null;
    }
    displayNames.set(locale, dn);
  }
  return displayNames.get(locale) ?? null;
}

export function regionName(code: string, locale: Locale): string {
  const own = OWN_NAMES[code];
  if (own) return own[locale];
  try {
    return platformNames(locale)?.of(code) ?? code;
  } catch {
    return code;
  }
}

// All regions with their names, sorted by name for a picker.
export function regionOptions(locale: Locale): { code: string; name: string }[] {
  const collator = new Intl.Collator(locale);
  return REGION_CODES.map((code) => ({ code, name: regionName(code, locale) })).sort((a, b) =>
    collator.compare(a.name, b.name),
  );
}
