// A line over the main area while the event feed is down: live updates are
// missing until it is back. A page whose admission is gone is told how to
// get it back (the token link); the feed recovers by itself afterwards.
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { useApp } from "../stores/app";

export function FeedBanner() {
  useLocale();
  const feed = useApp((s) => s.feed);
  if (feed === "live") return null;
  return (
    <div className={feed === "denied" ? "feed-banner feed-banner-denied" : "feed-banner"} role="status">
      {t(feed === "denied" ? "feedAccessLost" : "feedReconnecting")}
    </div>
  );
}
