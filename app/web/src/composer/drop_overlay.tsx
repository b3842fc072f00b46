// The full-page hint shown while files are dragged over the page; files
// dropped anywhere are handed to `onFiles`. Listens on the window while
// mounted and enabled.
import { useEffect, useRef, useState } from "react";
import { t, type MessageKey } from "../i18n";
import { showToast } from "../stores/toast";
import { LARGE_LIMIT, MAX_FILES, MIB } from "./attach_rules";
import { carriesFiles } from "../ui/drop_guard";
import { UploadIcon } from "./icons";

export interface DropOverlayProps {
  enabled: boolean;
  onFiles: (files: File[]) => void;
  // While not enabled: why files cannot be attached, said when some are
  // dropped anyway.
  refusal?: MessageKey;
}

export function DropOverlay({ enabled, onFiles, refusal }: DropOverlayProps) {
  const [shown, setShown] = useState(false);
  const depth = useRef(0);
  const handler = useRef(onFiles);
  handler.current = onFiles;

  useEffect(() => {
    if (!enabled) {
      setShown(false);
      depth.current = 0;
      if (!refusal) return;
      const refuse = (e: DragEvent) => {
        if (carriesFiles(e)) showToast({ key: refusal, type: "error" });
      };
      window.addEventListener("drop", refuse);
      return () => window.removeEventListener("drop", refuse);
    }
    const enter = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      depth.current++;
      setShown(true);
    };
    const over = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    };
    const leave = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setShown(false);
    };
    const drop = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      depth.current = 0;
      setShown(false);
      const files = Array.from(e.dataTransfer?.files ?? []);
      if (files.length > 0) handler.current(files);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, [enabled, refusal]);

  if (!shown) return null;
  return (
    <div className="cmp-drop" role="presentation">
      <div className="cmp-drop-box">
        <span className="cmp-drop-icon">
          <UploadIcon />
        </span>
        <strong>{t("dragFileToUpload")}</strong>
        <span>{t("dragFileDesc", { count: MAX_FILES, size: LARGE_LIMIT / MIB })}</span>
      </div>
    </div>
  );
}
