// Start of the client: theme and document language, the start-up snapshot
// (one attempt shared by all callers; a failure can be retried), the event
// feed (opened once, after the first snapshot), the desktop hand-off
// `settings=1`, and the mobile host's share bridge.

import { openEventFeed, type FeedConnectionState } from "./api/events";
import { ApiError, request } from "./api/request";
import { getBootstrap } from "./api/settings";
import { handleFeedEvent } from "./feed/reactions";
import { sessionIdFromPath, startRouting } from "./route";
import { useApp } from "./stores/app";
import { sortSessions, toastError } from "./stores/app_actions";
import { loadEarly } from "./stores/session_cache";
import { openSettings, openTakeover } from "./stores/dialogs";
import { applyLocale, applyServerSettings, usePrefs } from "./stores/prefs";
import { applyTheme } from "./theme";

let attempt: Promise<boolean> | null = null;
let feedOpened = false;
let settingsRequested = false;

// Removes `settings=1` from the address without reloading; true when it
// was there.
export function takeSettingsParam(): boolean {
  try {
    const url = new URL(window.location.href);
    if (url.searchParams.get("settings") !== "1") return false;
    url.searchParams.delete("settings");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    return true;
  } catch {
    return false;
  }
}

// Applies what the page needs before anything is drawn.
export function prepareDocument(): void {
  const p = usePrefs.getState();
  applyTheme(p.themePreference);
  applyLocale(p.locale);
  settingsRequested = takeSettingsParam();
}

let firstRun = true;

async function run(): Promise<boolean> {
  // The session in the address is loaded while the snapshot is.
  if (firstRun) {
    firstRun = false;
    const id = sessionIdFromPath(window.location.pathname);
    if (id !== null) loadEarly(id);
  }
  try {
    const b = await getBootstrap();
    applyServerSettings(b.settings);
    useApp.setState({
      sessions: sortSessions(b.sessions ?? []),
      server: b.server,
      officialBaseUrl: b.officialBaseUrl ?? "",
      deviceId: b.device?.id ?? "",
      ready: true,
      initError: false,
      initDenied: false,
    });
  } catch (e) {
    // Refused: the page says how to get the link; no toast of the raw reply.
    const denied = e instanceof ApiError && e.status === 401;
    useApp.setState({ ready: false, initError: true, initDenied: denied });
    if (!denied) toastError(e);
    return false;
  }
  if (!feedOpened) {
    feedOpened = true;
    openEventFeed(handleFeedEvent, { onState: followFeed });
  }
  startRouting();
  if (settingsRequested) {
    settingsRequested = false;
    openSettings("general");
  } else if (usePrefs.getState().apiKey === null) {
    openSettings("account");
  }
  return true;
}

let probe = 0;

// Shows the state of the event feed. When the server closed it, a guarded
// request tells a refused page (401: admission is gone) from a server that
// is down or failing.
export function followFeed(state: FeedConnectionState): void {
  const mine = ++probe;
  if (state === "open") {
    useApp.setState({ feed: "live" });
    return;
  }
  if (state === "retrying") {
    useApp.setState({ feed: "reconnecting" });
    return;
  }
  request("GET", "/api/settings").then(
    () => mine === probe && useApp.setState({ feed: "reconnecting" }),
    (e: unknown) => mine === probe && useApp.setState({ feed: e instanceof ApiError && e.status === 401 ? "denied" : "reconnecting" }),
  );
}

// Requests the snapshot; concurrent callers share the running attempt.
export function loadSnapshot(): Promise<boolean> {
  if (!attempt) {
    attempt = run().finally(() => {
      attempt = null;
    });
  }
  return attempt;
}

interface MobileHost {
  takePendingShare?: () => unknown;
}

function takeShare(): void {
  try {
    const host = (window as unknown as { TessivAndroid?: MobileHost }).TessivAndroid;
    if (!host || typeof host.takePendingShare !== "function") return;
    const text = host.takePendingShare();
    if (typeof text === "string" && text.trim() !== "") openTakeover(text);
  } catch {
    // a failing host bridge leaves the page as it is
  }
}

// Asks the mobile host for a shared text now and on every "tessiv:share".
export function watchMobileShare(): void {
  takeShare();
  window.addEventListener("tessiv:share", takeShare);
}
