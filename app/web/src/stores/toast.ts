// Toast store: one message at a time; a new toast replaces the current one.
// It disappears after 3 s, or 5 s when it carries a link.
import { create } from "zustand";
import { isNetworkError } from "../api/request";
import { t, type MessageKey, type MessageParams } from "../i18n";

export interface Toast {
  id: number;
  text?: string; // plain text, or
  key?: MessageKey; // a catalogue key with params
  params?: MessageParams;
  type?: "error";
  link?: { href: string; label: string };
}

interface ToastState {
  current: Toast | null;
}

export const useToast = create<ToastState>(() => ({ current: null }));

let seq = 0;
let timer: ReturnType<typeof setTimeout> | undefined;

export function showToast(t: Omit<Toast, "id">): void {
  const toast = { ...t, id: ++seq };
  useToast.setState({ current: toast });
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    if (useToast.getState().current?.id === toast.id) useToast.setState({ current: null });
  }, toast.link ? 5000 : 3000);
}

// The text that tells the user why a call failed: the catalogue's network
// text when the request never reached the server, else the error's message.
export function errorMessage(e: unknown): string {
  if (isNetworkError(e)) return t("commonNetworkErrorToast");
  return e instanceof Error ? e.message : String(e);
}

// Toast for a failed call, with an optional lead text ("Rename failed: ...").
export function toastError(e: unknown, prefix?: string): void {
  const msg = errorMessage(e);
  showToast({ text: prefix ? `${prefix}: ${msg}` : msg, type: "error" });
}
