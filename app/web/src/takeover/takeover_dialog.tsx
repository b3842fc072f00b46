// The take-over dialog: a share link of the official chat site becomes a new
// local session. Opened from the side bar and by the mobile host's shared
// text (dialogs store); it cannot be closed while an import runs.
import { useEffect, useState } from "react";
import { importShareLink } from "../api/imports";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { reloadSessions, setActive } from "../stores/app_actions";
import { closeTakeover, useDialogs } from "../stores/dialogs";
import { showToast } from "../stores/toast";
import { IconClose } from "../ui/icons";
import { Modal } from "../ui/modal";
import { pickShareLink, shareErrorText, warningText, type ShownText } from "./share_link";
import "./takeover.css";

async function readClipboard(): Promise<string> {
  try {
    return (await navigator.clipboard?.readText?.()) ?? "";
  } catch {
    return ""; // refused: nothing to paste
  }
}

export function TakeoverDialog() {
  const locale = useLocale();
  const open = useDialogs((s) => s.takeoverOpen);
  const initialUrl = useDialogs((s) => s.takeoverInitialUrl);
  const [value, setValue] = useState("");
  const [error, setError] = useState<ShownText | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    setValue(initialUrl.trim() === "" ? "" : pickShareLink(initialUrl));
    setError(null);
  }, [open, initialUrl]);

  const blank = value.trim() === "";

  const submit = async () => {
    if (busy || blank) return;
    setBusy(true);
    setError(null);
    try {
      const res = await importShareLink(pickShareLink(value));
      await reloadSessions();
      setActive(res.session.id);
      closeTakeover();
      if (res.warning) showToast({ key: "takeoverImportedWithWarning", params: { warning: warningText(res.warning, locale) } });
      else showToast({ key: "takeoverImported" });
    } catch (e) {
      setError(shareErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const paste = async () => {
    const text = (await readClipboard()).trim();
    if (text !== "") setValue(text);
  };

  return (
    <Modal open={open} onClose={closeTakeover} locked={busy} className="takeover-modal" labelledBy="takeover-title">
      <div className="settings-head">
        <h2 id="takeover-title">{t("takeoverTitle")}</h2>
        <button type="button" className="icon-btn" aria-label={t("commonClose")} title={t("commonClose")} onClick={closeTakeover} disabled={busy}>
          <IconClose />
        </button>
      </div>
      <form
        className="takeover-body"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p className="takeover-hint">{t("takeoverHint")}</p>
        <div className="takeover-field">
          <input
            className="input"
            data-autofocus
            name="share-link"
            value={value}
            placeholder={t("takeoverPlaceholder")}
            spellCheck={false}
            autoComplete="off"
            disabled={busy}
            aria-invalid={error !== null}
            aria-describedby={error ? "takeover-error" : undefined}
            onChange={(e) => setValue(e.target.value)}
          />
          {!blank && (
            <button type="button" className="btn" onClick={() => setValue("")} disabled={busy}>
              {t("takeoverClear")}
            </button>
          )}
          <button type="button" className="btn" onClick={() => void paste()} disabled={busy}>
            {t("takeoverPaste")}
          </button>
        </div>
        {error && (
          <p className="takeover-error" id="takeover-error" role="alert">
            {error.key ? t(error.key, error.params) : error.text}
          </p>
        )}
        <p className="takeover-privacy">{t("takeoverPrivacy")}</p>
        <div className="confirm-actions">
          <button type="submit" className="btn btn-primary" disabled={busy || blank}>
            {busy ? t("takeoverImporting") : t("takeoverImport")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
