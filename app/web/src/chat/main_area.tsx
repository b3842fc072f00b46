// The main area: loading or the start-up failure until the snapshot is in,
// then the new chat or the open session.
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { useApp } from "../stores/app";
import { loadSnapshot } from "../startup";
import { ChatView } from "./chat_view";
import { MainHeader } from "./main_header";
import { NewChatView } from "./new_chat";

export function MainArea() {
  useLocale();
  const ready = useApp((s) => s.ready);
  const initError = useApp((s) => s.initError);
  const initDenied = useApp((s) => s.initDenied);
  const activeId = useApp((s) => s.activeId);
  if (!ready) {
    return (
      <section className="chat">
        <MainHeader />
        {initError ? (
          <div className="center-note" role="alert">
            <p>{t(initDenied ? "startupNeedsLink" : "sessionListLoadFailed")}</p>
            <button type="button" className="btn" onClick={() => void loadSnapshot()}>
              {t("commonRetry")}
            </button>
          </div>
        ) : (
          <div className="center-note muted">{t("sessionLoading")}</div>
        )}
      </section>
    );
  }
  if (activeId === null) return <NewChatView />;
  return <ChatView key={activeId} sessionId={activeId} />;
}
