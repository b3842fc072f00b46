// The bar above the chat: on narrow screens a button for the session
// drawer, with the side bar collapsed buttons to expand it and for a new
// chat, then the title.
import { t } from "../i18n";
import { setActive } from "../stores/app_actions";
import { setDrawerOpen } from "../stores/layout";
import { setSiderCollapsed, usePrefs } from "../stores/prefs";
import { useNarrow } from "../ui/hooks";
import { IconMenu, IconNewChat, IconSidebar } from "../ui/icons";

export function MainHeader({ title }: { title?: string }) {
  const narrow = useNarrow();
  const collapsed = usePrefs((s) => s.siderCollapsed);
  const showNav = narrow || collapsed;
  return (
    <header className="main-header">
      {showNav && (
        <div className="main-header-nav">
          {narrow ? (
            <button
              type="button"
              className="icon-btn"
              aria-label={t("sessionOpenList")}
              title={t("sessionOpenList")}
              onClick={() => setDrawerOpen(true)}
            >
              <IconMenu />
            </button>
          ) : (
            <button
              type="button"
              className="icon-btn"
              aria-label={t("sessionExpandSider")}
              title={t("sessionExpandSider")}
              onClick={() => setSiderCollapsed(false)}
            >
              <IconSidebar />
            </button>
          )}
          <button
            type="button"
            className="icon-btn"
            aria-label={t("sessionNewChat")}
            title={t("sessionNewChat")}
            onClick={() => setActive(null)}
          >
            <IconNewChat />
          </button>
        </div>
      )}
      <h1 className="main-title" title={title}>
        {title ?? ""}
      </h1>
    </header>
  );
}
