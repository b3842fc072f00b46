// The settings dialog: tabs General, API key, Sync and Data beside (on
// narrow screens above) the open tab.
import type { ReactNode } from "react";
import { t, type MessageKey } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { closeSettings, setSettingsSection, useDialogs, type SettingsSection } from "../stores/dialogs";
import { IconClose, IconDatabase, IconKey, IconCloud, IconSliders } from "../ui/icons";
import { Modal } from "../ui/modal";
import { ApiKeyTab } from "./api_key_tab";
import { DataTab } from "./data_tab";
import { GeneralTab } from "./general_tab";
import { SyncTab } from "./sync_tab";

const TABS: { id: SettingsSection; label: MessageKey; icon: ReactNode }[] = [
  { id: "general", label: "settingDialogAsideGeneralOptionLabel", icon: <IconSliders size={17} /> },
  { id: "account", label: "settingDialogAsideAccountOptionLabel", icon: <IconKey size={17} /> },
  { id: "sync", label: "settingDialogAsideSyncOptionLabel", icon: <IconCloud size={17} /> },
  { id: "data", label: "settingDialogAsideDataOptionLabel", icon: <IconDatabase size={17} /> },
];

export function SettingsDialog() {
  useLocale();
  const open = useDialogs((s) => s.settingsOpen);
  const section = useDialogs((s) => s.settingsSection);
  return (
    <Modal open={open} onClose={closeSettings} className="settings-modal" labelledBy="settings-title">
      <div className="settings-head">
        <h2 id="settings-title">{t("settingsTitle")}</h2>
        <button type="button" className="icon-btn" aria-label={t("commonClose")} title={t("commonClose")} onClick={closeSettings}>
          <IconClose />
        </button>
      </div>
      <div className="settings-body">
        <nav className="settings-tabs" role="tablist" aria-orientation="vertical">
          {TABS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              id={`settings-tab-${tab.id}`}
              aria-selected={section === tab.id}
              aria-controls="settings-panel"
              className={"settings-tab" + (section === tab.id ? " settings-tab-on" : "")}
              onClick={() => setSettingsSection(tab.id)}
            >
              {tab.icon}
              <span>{t(tab.label)}</span>
            </button>
          ))}
        </nav>
        <div className="settings-panel" id="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${section}`}>
          {section === "general" && <GeneralTab />}
          {section === "account" && <ApiKeyTab />}
          {section === "sync" && <SyncTab />}
          {section === "data" && <DataTab />}
        </div>
      </div>
    </Modal>
  );
}
