// A confirmation dialog with a title, a description and two buttons.
import { useState } from "react";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { Modal } from "./modal";

export interface ConfirmProps {
  open: boolean;
  title: string;
  description?: string;
  confirmLabel: string;
  busyLabel?: string;
  danger?: boolean;
  onConfirm: () => Promise<void> | void;
  onClose: () => void;
}

export function ConfirmDialog(p: ConfirmProps) {
  useLocale();
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await p.onConfirm();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal open={p.open} onClose={p.onClose} locked={busy} className="confirm" label={p.title}>
      <h2 className="confirm-title">{p.title}</h2>
      {p.description && <p className="confirm-desc">{p.description}</p>}
      <div className="confirm-actions">
        <button type="button" className="btn" onClick={p.onClose} disabled={busy}>
          {t("commonCancel")}
        </button>
        <button
          type="button"
          className={"btn " + (p.danger ? "btn-danger" : "btn-primary")}
          onClick={confirm}
          disabled={busy}
          data-autofocus
        >
          {busy && p.busyLabel ? p.busyLabel : p.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
