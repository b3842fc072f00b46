// Keyboard shortcuts of the whole page: Ctrl/⌘+Shift+O opens a new chat;
// Ctrl/⌘+K, and "/" outside text fields, open the search box
// (sider/search_keys.ts); Escape closes the session drawer when no dialog
// is open.
import { useEffect } from "react";
import { opensSearch, openSearchBox } from "../sider/search_keys";
import { setActive } from "../stores/app_actions";
import { setDrawerOpen, useLayout } from "../stores/layout";

export function useGlobalShortcuts(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === "o") {
        e.preventDefault();
        setActive(null);
        setDrawerOpen(false);
        // The new chat's text field takes the keys.
        requestAnimationFrame(() => document.querySelector<HTMLTextAreaElement>(".chat-new textarea")?.focus());
        return;
      }
      if (opensSearch(e, document.activeElement) && !document.querySelector('[role="dialog"]')) {
        e.preventDefault();
        openSearchBox();
        return;
      }
      if (e.key === "Escape" && useLayout.getState().drawerOpen && !document.querySelector('[role="dialog"]')) {
        setDrawerOpen(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
