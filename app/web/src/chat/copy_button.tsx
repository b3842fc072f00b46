// An icon button that copies a text and shows a check mark for a moment.
import { useEffect, useState } from "react";
import { t } from "../i18n";
import { showToast } from "../stores/toast";
import { IconCheck, IconCopy } from "../ui/icons";
import { copyText } from "./clipboard";

export function CopyButton({ text, label }: { text: () => string; label: string }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const id = setTimeout(() => setDone(false), 1500);
    return () => clearTimeout(id);
  }, [done]);
  return (
    <button
      type="button"
      className="icon-btn icon-btn-sm"
      aria-label={label}
      title={done ? t("commonCopied") : label}
      onClick={async () => {
        if (await copyText(text())) setDone(true);
        else showToast({ key: "commonCopyFailed", type: "error" });
      }}
    >
      {done ? <IconCheck size={16} /> : <IconCopy size={16} />}
    </button>
  );
}
