import { useEffect, useRef, useState } from "react";
import { t } from "../i18n";

// A small button that copies a text and says so for a moment.
export function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    void navigator.clipboard?.writeText(text).then(
      () => {
        setDone(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setDone(false), 1500);
      },
      () => undefined,
    );
  };
  return (
    <button type="button" className="rd-copy" onClick={copy}>
      {done ? "✓ " + t("messageCodeCopied") : t("messageCodeCopy")}
    </button>
  );
}
