// Applies the theme preference to the document: the resolved theme as the
// root's data-theme (the style sheet keys its colours on it), the matching
// colour scheme, and the page background copied to the theme-colour meta.
// While the preference is "system", changes of the system's preference are
// followed.

import type { ThemePreference } from "./storage/browser_storage";

let current: ThemePreference = "system";
let listening = false;

function systemDark(): boolean {
  try {
    return typeof window !== "undefined" && window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

// The theme the page is drawn in: the root's mark once applyTheme ran,
// else the system's preference.
export function pageTheme(): "light" | "dark" {
  const mark = typeof document !== "undefined" ? document.documentElement.dataset.theme : undefined;
  if (mark === "dark" || mark === "light") return mark;
  return systemDark() ? "dark" : "light";
}

export function resolvedTheme(pref: ThemePreference): "light" | "dark" {
  if (pref === "system") return systemDark() ? "dark" : "light";
  return pref;
}

export function applyTheme(pref: ThemePreference): void {
  current = pref;
  const root = document.documentElement;
  const theme = resolvedTheme(pref);
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
  // Before the style sheet has loaded the background is transparent; the
  // theme's own page colour stands in until the "load" pass below.
  const bg = rgbToHex(getComputedStyle(document.body ?? root).backgroundColor) ?? PAGE_COLOURS[theme];
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "theme-color";
    document.head.appendChild(meta);
  }
  meta.content = bg;
  if (!listening) {
    listening = true;
    if (document.readyState !== "complete") window.addEventListener("load", () => applyTheme(current), { once: true });
    try {
      window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
        if (current === "system") applyTheme("system");
      });
    } catch {
      // no media queries: the light theme stays
    }
  }
}

// The page colours of app.css, for the time before it applies.
const PAGE_COLOURS = { light: "#ffffff", dark: "#17181a" } as const;

// "rgb(23, 24, 26)" → "#17181a"; null for a transparent or other value.
export function rgbToHex(css: string): string | null {
  const m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\)$/.exec(css);
  if (!m) return null;
  if (m[4] !== undefined && Number(m[4]) === 0) return null;
  return "#" + [m[1], m[2], m[3]].map((v) => Number(v).toString(16).padStart(2, "0")).join("");
}
