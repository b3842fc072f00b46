// The side bar: the product mark, new chat and collapse at the top, the
// search box, the sessions grouped by day (or, while a query is typed, the
// search hits in their place), and the take-over and settings buttons
// below.
// On wide screens its width can be dragged (200–480 px, double-click resets
// to 261 px); under 768 px it is a drawer over the page.
import { useCallback, useMemo, useRef, useState } from "react";
import logo from "../assets/logo.svg";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { groupByDay } from "../session/day_groups";
import { useApp } from "../stores/app";
import { setActive } from "../stores/app_actions";
import { openSettings, openTakeover } from "../stores/dialogs";
import { setDrawerOpen, useLayout } from "../stores/layout";
import { setSiderCollapsed, setSiderWidth, usePrefs } from "../stores/prefs";
import { useSearch } from "../stores/search";
import { SIDER_WIDTH_DEFAULT, SIDER_WIDTH_MAX, SIDER_WIDTH_MIN } from "../storage/browser_storage";
import { ConfirmDialog } from "../ui/confirm";
import { useNarrow, useToday } from "../ui/hooks";
import { IconClose, IconGear, IconLink, IconNewChat, IconSidebar } from "../ui/icons";
import { SearchBox, SearchResults } from "./search_box";
import { deleteFromList } from "./session_actions";
import { SessionItem } from "./session_item";

export function Sider() {
  useLocale();
  const narrow = useNarrow();
  const collapsed = usePrefs((s) => s.siderCollapsed);
  const width = usePrefs((s) => s.siderWidth);
  const drawerOpen = useLayout((s) => s.drawerOpen);
  const sessions = useApp((s) => s.sessions);
  const activeId = useApp((s) => s.activeId);
  const streaming = useApp((s) => s.streaming);
  const paired = useApp((s) => s.server.paired);
  const deviceId = useApp((s) => s.deviceId);
  const ready = useApp((s) => s.ready);
  const today = useToday();
  const groups = useMemo(() => groupByDay(sessions, today), [sessions, today]);
  const [deleting, setDeleting] = useState<string | null>(null);
  const searching = useSearch((s) => s.query.trim() !== "");

  const hidden = narrow ? !drawerOpen : collapsed;
  const afterNav = () => {
    if (narrow) setDrawerOpen(false);
  };
  const open = (id: string) => {
    setActive(id);
    afterNav();
  };
  const newChat = () => {
    setActive(null);
    afterNav();
  };

  return (
    <>
      {narrow && drawerOpen && <div className="drawer-backdrop" onClick={() => setDrawerOpen(false)} />}
      <aside
        className={"sider" + (narrow ? " sider-drawer" : "") + (hidden ? " sider-hidden" : "")}
        style={narrow ? undefined : { width }}
        aria-hidden={hidden}
        inert={hidden}
      >
        <div className="sider-top">
          <div className="brand">
            <img src={logo} alt="" className="brand-logo" width={24} height={24} />
            <span className="brand-name">{t("appName")}</span>
          </div>
          <button
            type="button"
            className="icon-btn"
            onClick={() => (narrow ? setDrawerOpen(false) : setSiderCollapsed(true))}
            aria-label={narrow ? t("commonClose") : t("sessionCollapseSider")}
            title={narrow ? t("commonClose") : t("sessionCollapseSider")}
          >
            {narrow ? <IconClose /> : <IconSidebar />}
          </button>
        </div>
        <button type="button" className="new-chat-btn" onClick={newChat} title={`${t("sessionNewChat")} (${shortcutLabel("O")})`}>
          <IconNewChat size={17} />
          <span>{t("sessionNewChat")}</span>
        </button>
        <SearchBox afterOpen={afterNav} />
        {searching && <SearchResults afterOpen={afterNav} />}
        <nav className="session-list" aria-label={t("sessionListTitle")} hidden={searching}>
          {ready && sessions.length === 0 && <p className="session-list-empty">{t("sessionListEmpty")}</p>}
          {groups.map((g) => (
            <section key={g.id} className="session-group">
              <h3 className="session-group-label">{"key" in g.label ? t(g.label.key) : g.label.month}</h3>
              <ul>
                {g.items.map((s) => (
                  <SessionItem
                    key={s.id}
                    session={s}
                    active={s.id === activeId}
                    paired={paired}
                    deviceId={deviceId}
                    streaming={!!streaming[s.id]}
                    onOpen={open}
                    onDelete={setDeleting}
                  />
                ))}
              </ul>
            </section>
          ))}
        </nav>
        <div className="sider-bottom">
          <button type="button" className="sider-foot-btn" onClick={() => openTakeover("")}>
            <IconLink size={17} />
            <span>{t("sessionTakeoverButton")}</span>
          </button>
          <button
            type="button"
            className="sider-foot-btn"
            onClick={() => {
              openSettings("general");
              afterNav();
            }}
          >
            <IconGear size={17} />
            <span>{t("sessionSettingsButton")}</span>
          </button>
        </div>
        {!narrow && !hidden && <ResizeHandle />}
      </aside>
      <ConfirmDialog
        open={deleting !== null}
        title={t("deleteSessionModalContentTitle")}
        description={t("deleteSessionWithFilesDescription")}
        confirmLabel={t("delete")}
        danger
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          if (deleting && (await deleteFromList(deleting))) setDeleting(null);
          else setDeleting(null);
        }}
      />
    </>
  );
}

// "Ctrl+Shift+O", or "⇧⌘O" on Apple systems.
function shortcutLabel(key: string): string {
  const apple = /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
  return apple ? `⇧⌘${key}` : `Ctrl+Shift+${key}`;
}

function clampWidth(w: number): number {
  return Math.min(SIDER_WIDTH_MAX, Math.max(SIDER_WIDTH_MIN, Math.round(w)));
}

function ResizeHandle() {
  const drag = useRef<{ startX: number; startW: number } | null>(null);
  const onPointerDown = useCallback((e: React.PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { startX: e.clientX, startW: usePrefs.getState().siderWidth };
    document.body.classList.add("resizing");
  }, []);
  const onPointerMove = useCallback((e: React.PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    setSiderWidth(clampWidth(d.startW + e.clientX - d.startX), false);
  }, []);
  const onPointerUp = useCallback(() => {
    if (!drag.current) return;
    drag.current = null;
    document.body.classList.remove("resizing");
    setSiderWidth(usePrefs.getState().siderWidth, true);
  }, []);
  return (
    <div
      className="sider-resize"
      role="separator"
      aria-orientation="vertical"
      aria-label={t("sessionResizeHandle")}
      title={t("sessionResizeHandle")}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onDoubleClick={() => setSiderWidth(SIDER_WIDTH_DEFAULT, true)}
    />
  );
}
