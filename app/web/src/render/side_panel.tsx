import { useEffect } from "react";
import { t } from "../i18n";
import { usePrefs } from "../stores/prefs";
import { closeSidePanel, useSidePanel } from "../stores/sidepanel";
import { SourceCard } from "./source_card";
import "./render.css";

// The side panel with the source cards of the element that opened it.
// Mounted once by the chat layout; draws nothing while closed.
export function SidePanel() {
  const openerKey = useSidePanel((s) => s.openerKey);
  const sources = useSidePanel((s) => s.sources);
  usePrefs((s) => s.locale);
  if (openerKey === null) return null;
  return (
    <aside className="rd rd-side" aria-label={t("searchResult")}>
      <header className="rd-side-head">
        <h2>{t("searchResult")}</h2>
        <button type="button" className="rd-side-close" onClick={closeSidePanel} aria-label={t("messageClose")}>
          ×
        </button>
      </header>
      <ul className="rd-side-list">
        {sources.map((s) => (
          <li key={s.url}>
            <SourceCard source={s} />
          </li>
        ))}
      </ul>
    </aside>
  );
}

// Closes the side panel when another session is opened or the last message
// of the open conversation changes.
export function useSidePanelReset(sessionId: string | null, lastMessageId: string | null): void {
  useEffect(() => {
    closeSidePanel();
  }, [sessionId, lastMessageId]);
}
