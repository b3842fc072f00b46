// The chat view of one session: title bar, the visible conversation and the
// composer. It sticks to the bottom while answers grow (unless the user
// scrolled up) and keeps a version switcher at its place on screen when a
// version is chosen. Only the rows near the viewport are drawn in full
// (ConversationRow, windowing.ts).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { allVersions, visibleMessages, type Versions } from "../session/convert";
import { useApp } from "../stores/app";
import { openSession } from "../stores/app_actions";
import { Composer } from "../composer";
import { useSidePanelReset } from "../render";
import { IconArrowDown } from "../ui/icons";
import { selectMessageVersion } from "./chat_actions";
import { GROUP_ROWS, RowGroup, RowWindow } from "./conversation_row";
import { useJumpToTurn } from "./jump_to_turn";
import { MainHeader } from "./main_header";
import { useStickToBottom } from "./stick_to_bottom";
import { FIRST_MOUNT, MOUNT_STEP, spacerHeight, tailFrom } from "./windowing";

// How long after a version switch the switcher is held in place (the
// reload that follows it changes the layout once more).
const ANCHOR_HOLD_MS = 1500;

const NO_VERSIONS: Versions = { ids: [], index: 0 };

// The ranges [from, to) of the row groups of messages[mountFrom..count):
// fixed boundaries at multiples of GROUP_ROWS, so that mounting more rows
// or adding a turn leaves the other groups as they are.
function groupsOf(mountFrom: number, count: number): [number, number][] {
  const out: [number, number][] = [];
  for (let g = Math.floor(mountFrom / GROUP_ROWS) * GROUP_ROWS; g < count; g += GROUP_ROWS) {
    out.push([Math.max(g, mountFrom), Math.min(g + GROUP_ROWS, count)]);
  }
  return out;
}

export function ChatView({ sessionId }: { sessionId: string }) {
  useLocale();
  const session = useApp((s) => s.sessionCache[sessionId]);
  const loadError = useApp((s) => !!s.sessionLoadErrors[sessionId]);
  const entry = useApp((s) => s.sessions.find((x) => x.id === sessionId));
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const stick = useStickToBottom(scroller, content, sessionId, session !== undefined);
  const anchor = useRef<{ index: number; top: number; until: number } | null>(null);
  const following = stick.following;
  const [rows] = useState(() => new RowWindow(scroller, following));
  useEffect(() => () => rows.disconnect(), [rows]);
  // Rows before `mountFrom` are not mounted yet (one spacer stands for
  // them); null until the session is first drawn.
  const [mounted, setMounted] = useState<number | null>(null);

  const messages = useMemo(() => (session ? visibleMessages(session) : []), [session]);
  const mountFrom = Math.min(mounted ?? Math.max(0, messages.length - FIRST_MOUNT), messages.length);
  useEffect(() => {
    if (!session) return;
    if (mountFrom <= 0) {
      if (mounted !== 0) setMounted(0);
      return;
    }
    const id = requestAnimationFrame(() => setMounted(Math.max(0, mountFrom - MOUNT_STEP)));
    return () => cancelAnimationFrame(id);
  }, [session !== undefined, mountFrom]); // eslint-disable-line react-hooks/exhaustive-deps
  // The rows drawn at mount: the tail that fills the screen. Fixed while
  // only blocks change (streaming), so that a token does not redraw groups.
  const drawFrom = useMemo(
    () => tailFrom(messages, scroller.current?.clientHeight || window.innerHeight),
    [sessionId, messages.length], // eslint-disable-line react-hooks/exhaustive-deps
  );
  // The side panel belongs to the conversation as it is: it closes when
  // another session opens or the last message changes.
  useSidePanelReset(sessionId, messages.length > 0 ? messages[messages.length - 1].id : null);
  // A search hit opened in this session: once its turn is on the visible
  // path and mounted, the view lets go of the bottom, scrolls to the row
  // (which gets drawn as it comes near) and flashes the searched words.
  useJumpToTurn(sessionId, messages, mountFrom, scroller, stick.release);
  const title = (session?.session.title ?? entry?.title ?? "").trim() || t("untitledChat");
  const readOnly = session?.readOnly ?? entry?.readOnly ?? false;

  // The versions of every message, recomputed only when messages are added
  // (streaming changes blocks, not the tree). A message whose versions did
  // not change keeps its object, so that its row is not drawn again.
  const count = session?.messages.length ?? 0;
  const lastVersions = useRef<Map<string, Versions>>(new Map());
  const versions = useMemo(() => {
    const out = new Map<string, Versions>();
    const before = lastVersions.current;
    if (session) {
      const all = allVersions(session);
      for (const m of session.messages) {
        const v = all.get(m.id) ?? NO_VERSIONS;
        const old = before.get(m.id);
        const same = old !== undefined && old.index === v.index && old.ids.length === v.ids.length && old.ids.every((x, i) => x === v.ids[i]);
        out.set(m.id, same ? old : v);
      }
    }
    lastVersions.current = out;
    return out;
  }, [sessionId, count]); // eslint-disable-line react-hooks/exhaustive-deps

  const release = stick.release;
  const onSelectVersion = useCallback(
    (index: number, id: string, switcher: HTMLElement | null) => {
      if (switcher) {
        anchor.current = { index, top: switcher.getBoundingClientRect().top, until: Date.now() + ANCHOR_HOLD_MS };
        release();
      }
      void selectMessageVersion(sessionId, id);
    },
    [sessionId, release],
  );

  // Keep the switcher of the message at anchor.index where it was.
  useLayoutEffect(() => {
    const a = anchor.current;
    const el = scroller.current;
    if (!a || !el) return;
    if (Date.now() > a.until) {
      anchor.current = null;
      return;
    }
    const sw = el.querySelector<HTMLElement>(`[data-index="${a.index}"] [data-version-switcher]`);
    if (!sw) return;
    const delta = sw.getBoundingClientRect().top - a.top;
    if (Math.abs(delta) >= 1) el.scrollTop += delta;
  }, [messages]);

  let body;
  if (!session && loadError) {
    body = (
      <div className="center-note">
        <p>{t("sessionLoadFailed")}</p>
        <button type="button" className="btn" onClick={() => void openSession(sessionId)}>
          {t("commonRetry")}
        </button>
      </div>
    );
  } else if (!session) {
    body = <div className="center-note muted">{t("sessionLoading")}</div>;
  } else {
    // Rows mounted at and after a version switch being held in place are
    // drawn at once, so that the switcher can be found and kept.
    const a = anchor.current;
    const switchIndex = a && Date.now() <= a.until ? a.index : null;
    body = (
      <div className="conversation" ref={content}>
        {mountFrom > 0 && <div className="conversation-spacer" style={{ height: spacerHeight(messages, mountFrom) }} />}
        {groupsOf(mountFrom, messages.length).map(([from, to]) => (
          <RowGroup
            key={Math.floor(from / GROUP_ROWS)}
            sessionId={sessionId}
            from={from}
            messages={messages.slice(from, to)}
            drawFrom={drawFrom}
            switchIndex={switchIndex}
            versions={versions}
            noVersions={NO_VERSIONS}
            onSelectVersion={onSelectVersion}
            rows={rows}
          />
        ))}
      </div>
    );
  }

  return (
    <section className="chat" aria-label={title}>
      <MainHeader title={title} />
      <div className="chat-scroll" ref={scroller}>
        {body}
      </div>
      <div className="chat-bottom">
        {!stick.atBottom && session && (
          <button
            type="button"
            className="jump-btn"
            aria-label={t("chatJumpToBottom")}
            title={t("chatJumpToBottom")}
            onClick={() => {
              // Going to the end ends holding a version switcher in place.
              anchor.current = null;
              stick.scrollToBottom(true);
            }}
          >
            <IconArrowDown size={16} />
          </button>
        )}
        <Composer sessionId={sessionId} readOnly={readOnly} />
      </div>
    </section>
  );
}
