// The keys that open the search box from anywhere on the page: Ctrl+K (⌘K
// on Apple systems), and "/" while the focus is not in a text field.
// Opening it shows the side bar (the drawer on narrow screens) and focuses
// the box.
import { NARROW_MAX_WIDTH, setDrawerOpen } from "../stores/layout";
import { setSiderCollapsed, usePrefs } from "../stores/prefs";
import { requestSearchFocus } from "../stores/search";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
}

// Whether typing goes into `el` (a text input, a text area, a select or an
// editable element).
export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) return !["button", "checkbox", "radio", "range", "color", "file", "submit", "reset", "image"].includes(el.type);
  return el instanceof HTMLElement && (el.isContentEditable || el.closest('[contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]') !== null);
}

// Whether the key press opens the search box; `focused` is the element
// that has the focus.
export function opensSearch(e: KeyLike, focused: Element | null): boolean {
  if (e.isComposing || e.altKey) return false;
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && e.key.toLowerCase() === "k") return true;
  return e.key === "/" && !e.ctrlKey && !e.metaKey && !isTextField(focused);
}

export function openSearchBox(): void {
  let narrow = false;
  try {
    narrow = window.matchMedia(`(max-width: ${NARROW_MAX_WIDTH}px)`).matches;
  } catch {
    // no media queries: a wide screen
  }
  if (narrow) setDrawerOpen(true);
  else if (usePrefs.getState().siderCollapsed) setSiderCollapsed(false);
  requestSearchFocus();
}
