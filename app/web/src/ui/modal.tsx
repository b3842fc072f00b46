// Modal dialog: a backdrop and a centred panel, drawn into document.body.
// Escape closes only the topmost open dialog; a press on the backdrop
// closes it too, unless `locked` (e.g. while its work runs).
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

const stack: string[] = [];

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
      if (e.key !== "Escape" || stack[stack.length - 1] !== id) return;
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
