// Toast store: one message at a time; a new toast replaces the current one.
// It disappears after 3 s, or 5 s when it carries a link.
import { create } from "zustand";
import type { MessageKey, MessageParams } from "../i18n";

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
