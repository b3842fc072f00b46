// The application frame: side bar, main area, the side panel of web
// sources (drawn only while open), dialogs and the toast line.
import { MainArea } from "./chat/main_area";
import { FeedBanner } from "./feed/feed_banner";
import { useLocale } from "./i18n/use_locale";
import { SidePanel } from "./render";
import { SettingsDialog } from "./settings/settings_dialog";
import { Sider } from "./sider/sider";
import { TakeoverDialog } from "./takeover/takeover_dialog";
import { useGlobalShortcuts } from "./ui/shortcuts";
import { ToastView } from "./ui/toast_view";

export function App() {
  // Drawing again on a language change reaches every screen below.
  const locale = useLocale();
  useGlobalShortcuts();
  return (
    <div className="app-shell" lang={locale}>
      <Sider />
      <main className="main">
        <FeedBanner />
        <MainArea />
      </main>
      <SidePanel />
      <SettingsDialog />
      <TakeoverDialog />
      <ToastView />
    </div>
  );
}
