// Modal dialog: a backdrop and a centred panel, drawn into document.body.
// Escape closes only the topmost open dialog; a press on the backdrop
// closes it too, unless `locked` (e.g. while its work runs). Tab keeps the
// focus inside the topmost dialog.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

const stack: string[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Keeps Tab and Shift+Tab inside the dialog: from its last control to its
// first and back, and into it when focus was outside.
function trapTab(e: KeyboardEvent, panel: HTMLElement | null): void {
  if (!panel) return;
  const list = Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.closest("[hidden]") === null);
  if (list.length === 0) {
    e.preventDefault();
    panel.focus();
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  const active = document.activeElement as HTMLElement | null;
  const inside = active !== null && panel.contains(active) && active !== panel;
  if (e.shiftKey ? !inside || active === first : !inside || active === last) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  locked?: boolean;
  className?: string;
  labelledBy?: string;
  label?: string;
  children: ReactNode;
}

export function Modal({ open, onClose, locked, className, labelledBy, label, children }: ModalProps) {
  const id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const lockedRef = useRef(locked);
  lockedRef.current = locked;

  useEffect(() => {
    if (!open) return;
    stack.push(id);
    const prevFocus = document.activeElement as HTMLElement | null;
    // Focus the element marked for it, else the panel, so keys reach the
    // dialog.
    const first = panel.current?.querySelector<HTMLElement>("[data-autofocus]");
    (first ?? panel.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== id) return;
      if (e.key === "Tab") {
        trapTab(e, panel.current);
        return;
      }
      if (e.key !== "Escape") return;
      e.stopPropagation();
      if (!lockedRef.current) closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      const i = stack.lastIndexOf(id);
      if (i >= 0) stack.splice(i, 1);
      if (prevFocus && document.contains(prevFocus)) prevFocus.focus();
    };
  }, [open, id]);

  if (!open) return null;
  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !lockedRef.current) closeRef.current();
      }}
    >
      <div
        ref={panel}
        className={"modal" + (className ? " " + className : "")}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={label}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
