// The API key tab: a guide and a password field when no key is stored (or
// while changing it), else a masked row with a change button. A key is
// checked with the service first and saved only when it passes; the stored
// key stays until then.
import { useState } from "react";
import { ApiError, isNetworkError } from "../api/request";
import { saveSettings, verifyKey } from "../api/settings";
import { t } from "../i18n";
import { closeSettings } from "../stores/dialogs";
import { showToast } from "../stores/toast";
import { API_KEY_MARKER, applyServerSettings, usePrefs } from "../stores/prefs";

// The service platform's page where keys are made.
export const API_KEY_PAGE_URL = "https://platform.vantrel.com/console/api-keys";

type VerifyError =
  | { kind: "invalid" }
  | { kind: "network" }
  | { kind: "failed"; message: string }
  | { kind: "save"; message: string };

export function verifyErrorOf(e: unknown): VerifyError {
  if (e instanceof ApiError) return e.status === 401 ? { kind: "invalid" } : { kind: "failed", message: e.message };
  return { kind: "network" };
}

// A key that passed the check but could not be stored.
export function saveErrorOf(e: unknown): VerifyError {
  if (isNetworkError(e)) return { kind: "network" };
  return { kind: "save", message: e instanceof Error ? e.message : String(e) };
}

export function ApiKeyTab() {
  const stored = usePrefs((s) => s.apiKey);
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<VerifyError | null>(null);
  const hasKey = stored !== null;
  const showField = !hasKey || editing;

  const confirm = async () => {
    const key = value.trim();
    if (!key || busy) return;
    setBusy(true);
    setError(null);
    try {
      try {
        await verifyKey(key);
      } catch (e) {
        setError(verifyErrorOf(e));
        return;
      }
      // The first key (the dialog opened to ask for it): done, the dialog
      // closes. A changed key leaves it open on this tab.
      const first = usePrefs.getState().apiKey === null;
      let view;
      try {
        view = await saveSettings({ apiKey: key });
      } catch (e) {
        setError(saveErrorOf(e));
        return;
      }
      applyServerSettings(view);
      usePrefs.setState({ apiKey: API_KEY_MARKER });
      setValue("");
      setEditing(false);
      showToast({ key: "apiKeySaved" });
      if (first) closeSettings();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="settings-section api-key">
      <h3 className="settings-section-title">{t("apiKeyStart")}</h3>
      {showField && (
        <ol className="api-key-guide">
          <li>
            <span>{t("apiKeyGuideStep1")}</span>{" "}
            <a href={API_KEY_PAGE_URL} target="_blank" rel="noopener noreferrer">
              {t("apiKeyGuideOpenPlatform")}
            </a>
          </li>
          <li>{t("apiKeyGuideStep2")}</li>
          <li>{t("apiKeyGuideStep3")}</li>
        </ol>
      )}
      {showField ? (
        <form
          className="api-key-form"
          onSubmit={(e) => {
            e.preventDefault();
            void confirm();
          }}
        >
          <input
            className="input"
            type="password"
            name="api-key"
            value={value}
            placeholder={t("apiKeyPlaceholder")}
            aria-label={t("apiKeyPlaceholder")}
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            data-autofocus
            autoFocus
            onChange={(e) => setValue(e.target.value)}
            onBlur={(e) => {
              const next = e.relatedTarget as HTMLElement | null;
              if (editing && value.trim() === "" && !next?.closest(".api-key-form")) {
                setEditing(false);
                setError(null);
              }
            }}
          />
          <button type="submit" className="btn btn-primary" disabled={busy || value.trim() === ""}>
            {busy ? t("apiKeyVerifying") : t("apiKeyConfirm")}
          </button>
        </form>
      ) : (
        <div className="api-key-stored">
          <span className="api-key-label">{t("apiKeyStored")}</span>
          <span className="api-key-mask" aria-label={t("apiKeyStored")}>
            {"*".repeat(API_KEY_MARKER.length)}
          </span>
          <button type="button" className="btn" onClick={() => setEditing(true)}>
            {t("apiKeyEdit")}
          </button>
        </div>
      )}
      {error && (
        <p className="api-key-error" role="alert">
          {error.kind === "invalid"
            ? t("apiKeyInvalid")
            : error.kind === "network"
              ? t("commonNetworkErrorToast")
              : error.kind === "save"
                ? t("apiKeySaveFailed", { message: error.message })
                : t("apiKeyVerificationFailed", { message: error.message })}{" "}
          <a href={API_KEY_PAGE_URL} target="_blank" rel="noopener noreferrer">
            {t("apiKeyGuideGet")}
          </a>
        </p>
      )}
      <p className="api-key-hint">{hasKey ? t("apiKeySavedHint") : t("apiKeyHint")}</p>
    </div>
  );
}
