// The sync tab: choosing official or self-hosted sync and signing in; while
// paired, the connection with its health, disconnecting, the account's
// devices (remove others) and, for official sync, the account information.
import { useCallback, useEffect, useRef, useState } from "react";
import type { PairingView } from "../api/types";
import {
  disconnectServer,
  getAccount,
  getPairing,
  listDevices,
  loginOfficial,
  loginSelfHosted,
  revokeDevice,
  type AccountItem,
  type RemoteDevice,
} from "../api/server";
import { t, type MessageKey } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { useApp } from "../stores/app";
import { reloadSessions } from "../stores/app_actions";
import { ConfirmDialog } from "../ui/confirm";
import "./sync_tab.css";

export const SYNC_DEPLOY_GUIDE_URL = "https://docs.vantrel.com/tessiv/sync-self-hosted";
const PHONE_PATTERN = /^1[3-9]\d{9}$/;
const UNPAIRED: PairingView = { paired: false, url: "", deviceId: "", kind: "" };

type Mode = "official" | "selfHosted";

// Digits only, at most 11.
export function phoneInput(text: string): string {
  return text.replace(/\D/g, "").slice(0, 11);
}

// A local date as year/month/day; a dash when unknown.
export function lastSeenText(ms: number): string {
  if (!(ms > 0)) return "-";
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())}`;
}

// Only web addresses open from account actions.
export function safeActionUrl(url: string): boolean {
  return /^https?:\/\//i.test(url);
}

const HEALTH_KEYS: Record<string, MessageKey> = {
  network: "sessionCloudBlockedNetwork",
  server: "sessionCloudBlockedServer",
  auth: "sessionCloudBlockedAuth",
  limit: "sessionCloudBlockedLimit",
  sync: "sessionCloudBlockedSync",
};

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function PasswordField(p: { value: string; onChange: (v: string) => void; onEnter: () => void }) {
  const [shown, setShown] = useState(false);
  return (
    <div className="sync-password">
      <input
        className="input"
        type={shown ? "text" : "password"}
        name="sync-password"
        value={p.value}
        placeholder={t("syncPasswordPlaceholder")}
        aria-label={t("syncPasswordLabel")}
        autoComplete="current-password"
        onChange={(e) => p.onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            e.preventDefault();
            p.onEnter();
          }
        }}
      />
      <button type="button" className="btn" onClick={() => setShown(!shown)} aria-pressed={shown}>
        {shown ? t("syncPasswordHide") : t("syncPasswordShow")}
      </button>
    </div>
  );
}

// previous: the pairing this tab showed before a disconnect, whose
// self-hosted address the form starts from.
function SignIn({ officialBaseUrl, previous }: { officialBaseUrl: string; previous: PairingView | null }) {
  const wasSelfHosted = previous?.kind === "selfHosted";
  const [mode, setMode] = useState<Mode>(wasSelfHosted ? "selfHosted" : "official");
  const [phone, setPhone] = useState("");
  const [url, setUrl] = useState(wasSelfHosted ? previous.url : "");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [askEmpty, setAskEmpty] = useState(false);

  const pair = async (call: () => Promise<{ url: string; deviceId: string; kind: string }>) => {
    setBusy(true);
    setError("");
    try {
      const r = await call();
      useApp.setState({ server: { paired: true, url: r.url, deviceId: r.deviceId, kind: r.kind } });
      setPassword("");
      await reloadSessions();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const submit = () => {
    if (busy) return;
    if (mode === "official") {
      if (!PHONE_PATTERN.test(phone.trim())) return setError(t("syncPhoneInvalid"));
      if (password === "") return setError(t("syncPasswordRequired"));
      void pair(() => loginOfficial(phone.trim(), password));
      return;
    }
    if (url.trim() === "") return setError(t("syncMissingUrl"));
    if (password === "") return setAskEmpty(true);
    void pair(() => loginSelfHosted(url.trim(), password));
  };

  const site = officialBaseUrl.replace(/\/+$/, "");
  return (
    <>
      <div className="sync-modes" role="radiogroup" aria-label={t("syncTitle")}>
        {(["official", "selfHosted"] as const).map((m) => (
          <label key={m} className={"sync-mode" + (mode === m ? " sync-mode-on" : "")}>
            <input
              type="radio"
              name="sync-mode"
              value={m}
              checked={mode === m}
              onChange={() => {
                setMode(m);
                setError("");
              }}
            />
            <span className="sync-mode-text">
              <span className="setting-label">{m === "official" ? t("syncOfficial") : t("syncSelfHosted")}</span>
              <span className="setting-desc">
                {m === "official" ? (
                  t("syncOfficialDescription")
                ) : (
                  <a href={SYNC_DEPLOY_GUIDE_URL} target="_blank" rel="noopener noreferrer">
                    {t("syncDeployGuide")}
                  </a>
                )}
              </span>
            </span>
          </label>
        ))}
      </div>
      <form
        className="sync-form"
        data-mode={mode}
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        {mode === "official" ? (
          <label className="sync-field">
            <span>{t("syncPhoneLabel")}</span>
            <input
              className="input"
              name="sync-phone"
              inputMode="numeric"
              autoComplete="tel-national"
              value={phone}
              placeholder={t("syncPhonePlaceholder")}
              onChange={(e) => setPhone(phoneInput(e.target.value))}
            />
          </label>
        ) : (
          <label className="sync-field">
            <span>{t("syncAddressLabel")}</span>
            <input
              className="input"
              name="sync-url"
              type="url"
              autoComplete="url"
              spellCheck={false}
              value={url}
              placeholder={t("syncAddressPlaceholder")}
              onChange={(e) => setUrl(e.target.value)}
            />
          </label>
        )}
        <label className="sync-field">
          <span>{t("syncPasswordLabel")}</span>
          <PasswordField value={password} onChange={setPassword} onEnter={submit} />
        </label>
        {error && (
          <p className="sync-error" role="alert">
            {error}
          </p>
        )}
        <div className="sync-actions">
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {busy ? t("syncLoggingIn") : t("syncLogin")}
          </button>
          {mode === "official" && site && (
            <>
              <a href={site + "/register"} target="_blank" rel="noopener noreferrer">
                {t("syncRegister")}
              </a>
              <a href={site + "/reset"} target="_blank" rel="noopener noreferrer">
                {t("syncForgotPassword")}
              </a>
            </>
          )}
        </div>
      </form>
      <ConfirmDialog
        open={askEmpty}
        title={t("syncSelfHosted")}
        description={t("syncEmptyPasswordConfirm")}
        confirmLabel={t("syncEmptyPasswordContinue")}
        onClose={() => setAskEmpty(false)}
        onConfirm={() => {
          setAskEmpty(false);
          void pair(() => loginSelfHosted(url.trim(), ""));
        }}
      />
    </>
  );
}

function Devices() {
  const [devices, setDevices] = useState<RemoteDevice[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [loading, setLoading] = useState(true);
  const [removing, setRemoving] = useState<RemoteDevice | null>(null);
  const [removeError, setRemoveError] = useState("");

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError("");
    try {
      setDevices((await listDevices()).devices ?? []);
    } catch (e) {
      setLoadError(messageOf(e));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  return (
    <section className="sync-panel" data-panel="devices">
      <div className="sync-panel-head">
        <h4>{t("syncDevicesTitle")}</h4>
        <button type="button" className="btn" onClick={() => void load()} disabled={loading}>
          {t("syncDevicesRefresh")}
        </button>
      </div>
      {loading && <p className="sync-note">{t("syncDevicesLoading")}</p>}
      {!loading && loadError && (
        <p className="sync-error" role="alert">
          {t("syncDevicesLoadFailed", { message: loadError })}
        </p>
      )}
      {!loading && !loadError && devices?.length === 0 && <p className="sync-note">{t("syncDevicesEmpty")}</p>}
      {!loadError && devices && devices.length > 0 && (
        <ul className="sync-devices">
          {devices.map((d) => (
            <li key={d.deviceId} className="sync-device" data-device={d.deviceId}>
              <div className="sync-device-text">
                <span className="sync-device-name">
                  {d.name || d.deviceId}
                  {d.platform && t("syncParenthetical", { text: d.platform })}
                  {d.current && <span className="sync-device-current">{t("syncDeviceCurrent")}</span>}
                </span>
                <span className="setting-desc">
                  {t("syncDeviceLastUsed")} {lastSeenText(d.lastSeen)}
                </span>
              </div>
              {!d.current && (
                <button
                  type="button"
                  className="btn"
                  onClick={() => {
                    setRemoveError("");
                    setRemoving(d);
                  }}
                >
                  {t("syncDeviceRemove")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {removeError && (
        <p className="sync-error" role="alert">
          {t("syncDeviceRemoveFailed", { message: removeError })}
        </p>
      )}
      <ConfirmDialog
        open={removing !== null}
        title={t("syncDeviceRemoveTitle")}
        description={t("syncDeviceRemoveDescription", { name: removing ? removing.name || removing.deviceId : "" })}
        confirmLabel={t("syncDeviceRemoveConfirm")}
        busyLabel={t("syncDeviceRemoving")}
        danger
        onClose={() => setRemoving(null)}
        onConfirm={async () => {
          if (!removing) return;
          try {
            await revokeDevice(removing.deviceId);
          } catch (e) {
            setRemoveError(messageOf(e));
          }
          setRemoving(null);
          await load();
        }}
      />
    </section>
  );
}

function Account() {
  const [items, setItems] = useState<AccountItem[] | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const load = useCallback(async () => {
    setLoading(true);
    setError("");
    try {
      setItems(await getAccount());
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  return (
    <section className="sync-panel" data-panel="account">
      <div className="sync-panel-head">
        <h4>{t("syncAccountTitle")}</h4>
        <button type="button" className="btn" onClick={() => void load()} disabled={loading}>
          {t("syncAccountRefresh")}
        </button>
      </div>
      {loading && <p className="sync-note">{t("syncAccountLoading")}</p>}
      {!loading && error && (
        <p className="sync-error" role="alert">
          {t("syncAccountLoadFailed", { message: error })}
        </p>
      )}
      {!error && items && (
        <dl className="sync-account">
          {items.map((it, i) => (
            <div key={i} className="sync-account-item">
              <dt>{it.name}</dt>
              <dd>
                {it.value}
                {it.action && (
                  <button
                    type="button"
                    className="btn"
                    onClick={() => {
                      if (it.action && safeActionUrl(it.action.url)) {
                        window.open(it.action.url, "_blank", "noopener,noreferrer");
                      }
                    }}
                  >
                    {it.action.text}
                  </button>
                )}
              </dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}

function Paired({ server }: { server: PairingView }) {
  const [confirm, setConfirm] = useState(false);
  const [disconnectError, setDisconnectError] = useState("");
  const [health, setHealth] = useState<PairingView>(server);
  useEffect(() => {
    let live = true;
    getPairing()
      .then((p) => live && setHealth(p))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [server.url, server.deviceId]);
  const official = server.kind === "official";
  return (
    <>
      <div className="sync-modes">
        <div className="sync-mode sync-mode-on" aria-disabled="true">
          <span className="sync-mode-text">
            <span className="setting-label">{official ? t("syncOfficial") : t("syncSelfHosted")}</span>
          </span>
        </div>
      </div>
      <div className="setting-row" data-setting="sync-connection">
        <div className="setting-text">
          <div className="setting-label">{official ? t("syncConnectedOfficial") : t("syncConnected")}</div>
          {!official && <div className="setting-desc sync-url">{server.url}</div>}
        </div>
        <div className="setting-control">
          <button type="button" className="btn btn-danger" onClick={() => setConfirm(true)}>
            {t("syncDisconnect")}
          </button>
        </div>
      </div>
      {disconnectError && (
        <p className="sync-error" role="alert">
          {disconnectError}
        </p>
      )}
      {health.paired && health.blocked && (
        <p className="sync-health" role="status" data-reason={health.blocked}>
          <span>{t("syncHealthLine", { label: t("syncHealthLabel") })}</span>
          {t(HEALTH_KEYS[health.blocked] ?? "sessionCloudBlocked")}
          {health.blockedDetail && <span className="sync-health-detail">{t("syncParenthetical", { text: health.blockedDetail })}</span>}
        </p>
      )}
      <Devices />
      {official && <Account />}
      <ConfirmDialog
        open={confirm}
        title={t("syncDisconnectTitle")}
        description={t("syncDisconnectDescription")}
        confirmLabel={t("syncDisconnect")}
        busyLabel={t("syncDisconnecting")}
        danger
        onClose={() => setConfirm(false)}
        onConfirm={async () => {
          setDisconnectError("");
          try {
            await disconnectServer();
          } catch (e) {
            setDisconnectError(messageOf(e));
            setConfirm(false);
            return;
          }
          setConfirm(false);
          useApp.setState({ server: UNPAIRED });
          await reloadSessions();
        }}
      />
    </>
  );
}

export function SyncTab() {
  useLocale();
  const server = useApp((s) => s.server);
  const officialBaseUrl = useApp((s) => s.officialBaseUrl);
  const lastPaired = useRef<PairingView | null>(null);
  if (server.paired) lastPaired.current = server;
  return (
    <div className="settings-section sync-tab">
      <h3 className="settings-section-title">{t("syncTitle")}</h3>
      <p className="setting-desc">{t("syncDescription")}</p>
      {server.paired ? <Paired server={server} /> : <SignIn officialBaseUrl={officialBaseUrl} previous={lastPaired.current} />}
    </div>
  );
}
