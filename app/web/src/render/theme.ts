import { useEffect, useState } from "react";
import { pageTheme } from "../theme";

// Whether the page is drawn dark (for renderers that pick their own
// colours, such as diagrams), kept up to date when the theme changes: the
// page's theme mark, set by applyTheme, or the system's preference.
export function usePageDark(): boolean {
  const [dark, setDark] = useState(() => pageTheme() === "dark");
  useEffect(() => {
    const update = () => setDark(pageTheme() === "dark");
    const obs = new MutationObserver(update);
    obs.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    const mq = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : undefined;
    mq?.addEventListener("change", update);
    return () => {
      obs.disconnect();
      mq?.removeEventListener("change", update);
    };
  }, []);
  return dark;
}
