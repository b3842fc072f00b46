// The new-chat view: a greeting and the composer (which creates the
// session on the first send).
import { Composer } from "../composer";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { useSidePanelReset } from "../render";
import { MainHeader } from "./main_header";

export function NewChatView() {
  useLocale();
  // No sources to show beside a new chat.
  useSidePanelReset(null, null);
  return (
    <section className="chat chat-new">
      <MainHeader />
      <div className="welcome">
        <h2 className="welcome-title">{t("welcomeMessageChat250808")}</h2>
        <div className="welcome-composer">
          <Composer sessionId={null} readOnly={false} />
        </div>
      </div>
    </section>
  );
}
