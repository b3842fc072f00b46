import { useEffect, useState } from "react";

// Whether the page is drawn dark: an explicit theme mark on the root element
// (data-theme or a "dark"/"light" class) decides, else the luminance of the
// page background, else the system preference.
export function pageIsDark(): boolean {
  if (typeof document === "undefined") return false;
  const root = document.documentElement;
  const mark = root.dataset.theme ?? root.getAttribute("data-color-scheme") ?? "";
  if (mark === "dark" || root.classList.contains("dark")) return true;
  if (mark === "light" || root.classList.contains("light")) return false;
  for (const el of [document.body, root]) {
    if (!el) continue;
    const m = getComputedStyle(el).backgroundColor.match(/rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?/);
    if (m && (m[4] === undefined || Number(m[4]) > 0)) {
      const [r, g, b] = [Number(m[1]), Number(m[2]), Number(m[3])];
      return 0.2126 * r + 0.7152 * g + 0.0722 * b < 128;
    }
  }
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

// pageIsDark, kept up to date when the theme of the page changes.
export function usePageDark(): boolean {
  const [dark, setDark] = useState(pageIsDark);
  useEffect(() => {
    const update = () => setDark(pageIsDark());
    const obs = new MutationObserver(update);
    obs.observe(document.documentElement, { attributes: true, attributeFilter: ["class", "data-theme", "data-color-scheme", "style"] });
    const mq = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : undefined;
    mq?.addEventListener("change", update);
    return () => {
      obs.disconnect();
      mq?.removeEventListener("change", update);
    };
  }, []);
  return dark;
}
