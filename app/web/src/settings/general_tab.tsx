// General settings: theme, language, location, read-aloud voice, safety
// check, auto start where the platform has it, and the device's name.
import { saveSettings } from "../api/settings";
import { t } from "../i18n";
import { PROVINCES, placeName, provinceOf } from "../location/china";
import { regionOptions } from "../location/regions";
import type { Locale } from "../locale";
import {
  applyServerSettings,
  browserLanguage,
  setLocale,
  setLocation,
  setThemePreference,
  setTtsVoice,
  usePrefs,
  type ThemePreference,
  type TtsVoice,
} from "../stores/prefs";
import { Segmented, Switch } from "../ui/controls";
import { useEffect, useMemo, useState, type ReactNode } from "react";

function Row({ label, description, children, id }: { label: string; description?: string; children: ReactNode; id?: string }) {
  return (
    <div className="setting-row" data-setting={id}>
      <div className="setting-text">
        <div className="setting-label">{label}</div>
        {description && <div className="setting-desc">{description}</div>}
      </div>
      <div className="setting-control">{children}</div>
    </div>
  );
}

export function GeneralTab() {
  const p = usePrefs();
  const zhBrowser = browserLanguage().startsWith("zh");

  const toggleSafety = (v: boolean) => {
    usePrefs.setState({ safetyCheck: v });
    saveSettings({ safetyCheck: v }).catch(() => {});
  };
  const toggleAutoStart = (v: boolean) => {
    const prev = usePrefs.getState().autoStart;
    usePrefs.setState({ autoStart: v });
    saveSettings({ autoStart: v })
      .then((view) => applyServerSettings({ autoStart: view.autoStart, autoStartSupported: view.autoStartSupported }))
      .catch(() => usePrefs.setState({ autoStart: prev }));
  };

  return (
    <div className="settings-section">
      <Row label={t("settingsTheme")} id="theme">
        <Segmented<ThemePreference>
          label={t("settingsTheme")}
          value={p.themePreference}
          onChange={setThemePreference}
          options={[
            { value: "light", label: t("avatarMenuSettingsDialogThemeSelectLightOption") },
            { value: "dark", label: t("avatarMenuSettingsDialogThemeSelectDarkOption") },
            { value: "system", label: t("avatarMenuSettingsDialogThemeSelectSystemOption") },
          ]}
        />
      </Row>
      <Row label={t("settingsLanguage")} id="language">
        <select
          className="select"
          aria-label={t("settingsLanguage")}
          value={p.locale}
          onChange={(e) => setLocale(e.target.value as Locale)}
        >
          <option value="zh-CN">{t("settingsLocaleZhCN")}</option>
          <option value="en-US">{t("settingsLocaleEnUS")}</option>
        </select>
      </Row>
      <Row label={t("settingsLocation")} description={t("settingsLocationDescription")} id="location">
        {zhBrowser ? <ChinaPicker /> : <RegionPicker />}
      </Row>
      <Row label={t("settingsTtsVoice")} id="voice">
        <Segmented<TtsVoice>
          label={t("settingsTtsVoice")}
          value={p.ttsVoice}
          onChange={setTtsVoice}
          options={[
            { value: "stella", label: t("settingsTtsVoiceStella") },
            { value: "tide", label: t("settingsTtsVoiceTide") },
          ]}
        />
      </Row>
      <Row label={t("settingsSafetyCheck")} description={t("settingsSafetyCheckDescription")} id="safety">
        <Switch checked={p.safetyCheck} onChange={toggleSafety} label={t("settingsSafetyCheck")} />
      </Row>
      {p.autoStartSupported && (
        <Row label={t("settingsAutoStart")} description={t("settingsAutoStartDescription")} id="autostart">
          <Switch checked={p.autoStart} onChange={toggleAutoStart} label={t("settingsAutoStart")} />
        </Row>
      )}
      <Row label={t("settingsDeviceName")} description={t("settingsDeviceNameDescription")} id="device-name">
        <DeviceName />
      </Row>
    </div>
  );
}

// The device's name, saved when the field loses focus or on Enter; a blank
// or failed save puts the saved name back.
function DeviceName() {
  const saved = usePrefs((s) => s.deviceName);
  const [draft, setDraft] = useState(saved);
  useEffect(() => setDraft(saved), [saved]);
  const commit = () => {
    const name = draft.trim();
    if (!name || name === saved) {
      setDraft(saved);
      return;
    }
    saveSettings({ deviceName: name })
      .then((view) => applyServerSettings({ deviceName: view.deviceName }))
      .catch(() => setDraft(usePrefs.getState().deviceName));
  };
  return (
    <input
      className="input"
      aria-label={t("settingsDeviceName")}
      value={draft}
      maxLength={64}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
      }}
    />
  );
}

// Province and city of China; choosing a province clears the city.
function ChinaPicker() {
  const locale = usePrefs((s) => s.locale);
  const loc = usePrefs((s) => s.location);
  const province = loc?.region === "CN" ? (loc.province ?? "") : "";
  const cities = province ? (provinceOf(province)?.cities ?? []) : [];
  return (
    <div className="location-pickers">
      <select
        className="select"
        aria-label={t("settingsLocationProvince")}
        value={province}
        onChange={(e) => setLocation(e.target.value ? { region: "CN", province: e.target.value } : null)}
      >
        <option value="">{t("settingsLocationProvince")}</option>
        {PROVINCES.map((pr) => (
          <option key={pr.code} value={pr.code}>
            {placeName(pr, locale)}
          </option>
        ))}
      </select>
      <select
        className="select"
        aria-label={t("settingsLocationCity")}
        value={loc?.city ?? ""}
        disabled={cities.length === 0}
        onChange={(e) =>
          setLocation({ region: "CN", province, ...(e.target.value ? { city: e.target.value } : {}) })
        }
      >
        <option value="">{t("settingsLocationCity")}</option>
        {cities.map((c) => (
          <option key={c.code} value={c.code}>
            {placeName(c, locale)}
          </option>
        ))}
      </select>
    </div>
  );
}

function RegionPicker() {
  const locale = usePrefs((s) => s.locale);
  const loc = usePrefs((s) => s.location);
  const options = useMemo(() => regionOptions(locale), [locale]);
  return (
    <select
      className="select"
      aria-label={t("settingsLocationRegion")}
      value={loc?.region ?? ""}
      onChange={(e) => setLocation(e.target.value ? { region: e.target.value } : null)}
    >
      <option value="">{t("settingsLocationNone")}</option>
      {options.map((o) => (
        <option key={o.code} value={o.code}>
          {o.name}
        </option>
      ))}
    </select>
  );
}
