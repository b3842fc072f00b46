// The one copy button: copies a text (through the clipboard, or the older
// way where the clipboard is missing), shows a check mark for a moment, and
// says so in a toast when copying failed. Drawn as an icon (message
// actions) or as a labelled button (code blocks).
import { useEffect, useState } from "react";
import { t } from "../i18n";
import { showToast } from "../stores/toast";
import { copyText } from "./clipboard";
import { IconCheck, IconCopy } from "./icons";

export interface CopyButtonProps {
  text: string | (() => string);
  label: string; // accessible name (and the visible text when labelled)
  labelled?: boolean; // show `label` as text instead of an icon
  doneLabel?: string; // shown for a moment after copying (labelled only)
  className?: string;
}

export function CopyButton({ text, label, labelled = false, doneLabel, className }: CopyButtonProps) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const id = setTimeout(() => setDone(false), 1500);
    return () => clearTimeout(id);
  }, [done]);
  const copy = async () => {
    if (await copyText(typeof text === "function" ? text() : text)) setDone(true);
    else showToast({ key: "commonCopyFailed", type: "error" });
  };
  const doneText = doneLabel ?? t("commonCopied");
  return (
    <button
      type="button"
      className={className ?? "icon-btn icon-btn-sm"}
      aria-label={labelled ? undefined : label}
      title={done ? doneText : label}
      onClick={() => void copy()}
    >
      {labelled ? (done ? "✓ " + doneText : label) : done ? <IconCheck size={16} /> : <IconCopy size={16} />}
    </button>
  );
}
