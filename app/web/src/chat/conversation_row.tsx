// One row of the conversation: the question or answer drawn in full, or,
// until it comes near the viewport, a placeholder of about its height that
// holds its plain text for search in page (see windowing.ts). A drawn row
// that ends up far from the viewport becomes a placeholder again, of the
// height it measured, so that scrolling back and forth through a long
// conversation keeps only the rows around the viewport drawn.
import { memo, useEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";
import type { Message, Versions } from "../session/convert";
import { AnswerItem } from "./answer_item";
import type { MessageItemProps } from "./message_row";
import { QuestionItem } from "./question_item";
import { prepareAnswer } from "../render";
import { DrawQueue, PrepareQueue, browserClock, drawnAtMount, placeholderHeight, placeholderText, rememberHeight } from "./windowing";

// How far from the viewport (above and below) a placeholder starts being
// drawn: about one and a half screens.
const NEAR_PX = 1200;
const NEAR_MARGIN = `${NEAR_PX}px 0px`;
// How far from the viewport a drawn row goes back to a placeholder: far
// enough beyond NEAR_MARGIN that a row is not drawn and undrawn again while
// the user scrolls back and forth over a few screens.
const FAR_PX = 4000;
const FAR_MARGIN = `${FAR_PX}px 0px`;
// Rows far away are undrawn only once the scroller has been still this
// long: while the user scrolls, every frame goes to drawing what comes
// into view.
const UNDRAW_AFTER_STILL_MS = 500;

// Milliseconds of drawing per frame: what is left of a 60 Hz frame goes to
// the layout and paint of what was drawn.
const DRAW_BUDGET_MS = 6;

// A drawn row as RowWindow tracks it: how to make it a placeholder again,
// and whether it must stay drawn for now.
interface DrawnRow {
  key: string;
  undraw: () => void;
  keep: () => boolean;
}

// The rows of one chat view: watches the placeholders near the viewport of
// `scroller` and draws them through a DrawQueue, and measures drawn rows.
// The browser watches the groups of rows (a few dozen elements) rather
// than every placeholder (up to thousands, each of which would cost it
// work in every frame of a scroll); the placeholders of a group near the
// viewport wait in the queue, which draws those that come within reach.
// Made once per view; lives on the page's one thread.
export class RowWindow {
  private readonly queue = new DrawQueue(browserClock, DRAW_BUDGET_MS, () => this.keepPlace(), NEAR_PX);
  // Placeholders near the drawn rows are prepared while the page is idle.
  readonly prepare = new PrepareQueue();
  private near: IntersectionObserver | null = null;
  private far: IntersectionObserver | null = null;
  private sizes: ResizeObserver | null = null;
  // Placeholders by the group element that holds them, and the groups near
  // the viewport.
  private readonly groups = new Map<Element, Map<HTMLElement, { key: string; draw: () => void }>>();
  private readonly nearGroups = new Set<Element>();
  private readonly measuredKeys = new Map<Element, string>();
  private readonly drawnRows = new Map<Element, DrawnRow>();
  // Drawn rows found far from the viewport, undrawn once scrolling stops.
  private readonly farRows = new Map<Element, DrawnRow>();
  private stillTimer: ReturnType<typeof setTimeout> | null = null;
  private scrollListened: HTMLElement | null = null;

  // `pinned` tells whether the scroller is held at its bottom by someone
  // else (stick to bottom): then rows changing above the visible part do not
  // move the scroll position, which that holder sets; moving it too would
  // leave the view short of the end by a row that shrank.
  constructor(
    private readonly scroller: RefObject<HTMLElement | null>,
    private readonly pinned: () => boolean = () => false,
  ) {}

  // Draws `el`'s row by `draw` once it comes near the viewport; returns the
  // function that stops watching it.
  watch(el: HTMLElement, key: string, draw: () => void): () => void {
    const io = this.observer();
    if (!io) {
      draw(); // no viewport to wait for
      return () => {};
    }
    const group = el.parentElement ?? el;
    let rows = this.groups.get(group);
    if (!rows) {
      rows = new Map();
      this.groups.set(group, rows);
      io.observe(group);
    }
    const held = rows;
    held.set(el, { key, draw });
    if (this.nearGroups.has(group)) this.want(el, key, draw);
    return () => {
      held.delete(el);
      this.queue.drop(key);
      if (held.size === 0 && this.groups.get(group) === held) {
        this.groups.delete(group);
        this.nearGroups.delete(group);
        io.unobserve(group);
      }
    };
  }

  private want(el: HTMLElement, key: string, draw: () => void): void {
    this.queue.want(key, () => this.changeKeepingPlace(el, draw), () => this.distance(el));
  }

  // Remembers the height of a drawn row while it is mounted.
  measure(el: HTMLElement, key: string): () => void {
    if (typeof ResizeObserver === "undefined") return () => {};
    this.sizes ??= new ResizeObserver((entries) => {
      for (const e of entries) {
        const k = this.measuredKeys.get(e.target);
        const h = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height;
        if (k !== undefined) rememberHeight(k, h);
      }
      // A row that changed height may bring waiting ones within reach.
      this.queue.poke();
    });
    this.measuredKeys.set(el, key);
    this.sizes.observe(el);
    return () => {
      this.sizes?.unobserve(el);
      this.measuredKeys.delete(el);
    };
  }

  // Makes `el`'s drawn row a placeholder again by `undraw` once it is far
  // from the viewport, unless `keep` says it must stay drawn then; returns
  // the function that stops watching it.
  retire(el: HTMLElement, key: string, undraw: () => void, keep: () => boolean): () => void {
    const io = this.farObserver();
    if (!io) return () => {};
    this.drawnRows.set(el, { key, undraw, keep });
    io.observe(el);
    return () => {
      io.unobserve(el);
      this.drawnRows.delete(el);
      this.farRows.delete(el);
      this.queue.drop(undrawKey(key));
    };
  }

  disconnect(): void {
    this.near?.disconnect();
    this.far?.disconnect();
    this.sizes?.disconnect();
    this.groups.clear();
    this.nearGroups.clear();
    this.measuredKeys.clear();
    this.drawnRows.clear();
    this.farRows.clear();
    if (this.stillTimer !== null) clearTimeout(this.stillTimer);
    this.scrollListened?.removeEventListener("scroll", this.onScroll);
  }

  private farObserver(): IntersectionObserver | null {
    if (this.far) return this.far;
    const root = this.scroller.current;
    if (!root || typeof IntersectionObserver === "undefined") return null;
    this.far = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          const d = this.drawnRows.get(e.target);
          if (!d) continue;
          if (!e.isIntersecting) {
            this.farRows.set(e.target, d);
          } else {
            this.farRows.delete(e.target);
            this.queue.drop(undrawKey(d.key));
          }
        }
        if (this.farRows.size > 0) this.whenStill();
      },
      { root, rootMargin: FAR_MARGIN },
    );
    this.listenScroll(root);
    return this.far;
  }

  private listenScroll(root: HTMLElement): void {
    if (this.scrollListened === root) return;
    this.scrollListened?.removeEventListener("scroll", this.onScroll);
    root.addEventListener("scroll", this.onScroll, { passive: true });
    this.scrollListened = root;
  }

  // Scrolling brings waiting rows nearer (the queue looks again), and puts
  // off the undrawing of far rows (and takes back what was queued of it)
  // until the scroller is still again.
  private readonly onScroll = (): void => {
    this.queue.poke();
    if (this.farRows.size === 0) return;
    for (const d of this.farRows.values()) this.queue.drop(undrawKey(d.key));
    this.whenStill();
  };

  private whenStill(): void {
    if (this.stillTimer !== null) clearTimeout(this.stillTimer);
    this.stillTimer = setTimeout(() => {
      this.stillTimer = null;
      // Undrawn through the draw queue: after the rows that wait to be
      // drawn (they are nearer), within the same budget per frame.
      for (const [el, d] of this.farRows) {
        const row = el as HTMLElement;
        this.queue.want(undrawKey(d.key), () => this.undraw(row, d), () => this.distance(row), true);
      }
    }, UNDRAW_AFTER_STILL_MS);
  }

  // Makes a drawn row a placeholder of the height it has now, unless it
  // came back near the viewport meanwhile or must stay drawn.
  private undraw(el: HTMLElement, d: DrawnRow): void {
    this.farRows.delete(el);
    if (!el.isConnected || d.keep() || this.distance(el) < FAR_PX) return;
    rememberHeight(d.key, (this.boxes.get(el) ?? el.getBoundingClientRect()).height);
    this.changeKeepingPlace(el, d.undraw);
  }

  private observer(): IntersectionObserver | null {
    if (this.near) return this.near;
    const root = this.scroller.current;
    if (!root || typeof IntersectionObserver === "undefined") return null;
    this.near = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          const rows = this.groups.get(e.target);
          if (!rows) continue;
          if (e.isIntersecting) {
            this.nearGroups.add(e.target);
            for (const [el, d] of rows) this.want(el, d.key, d.draw);
          } else {
            this.nearGroups.delete(e.target);
            for (const d of rows.values()) this.queue.drop(d.key);
          }
        }
      },
      { root, rootMargin: NEAR_MARGIN },
    );
    this.listenScroll(root);
    return this.near;
  }

  // Pixels between `el` and the visible part of the scroller. The boxes
  // read here are kept until the end of the frame's draws, so that a frame
  // reads the layout once before its changes and once after them (see
  // keepPlace), however many rows it draws.
  private distance(el: HTMLElement): number {
    const root = this.scroller.current;
    if (!root) return 0;
    const view = root.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    this.boxes.set(el, r);
    if (r.bottom < view.top) return view.top - r.bottom;
    if (r.top > view.bottom) return r.top - view.bottom;
    return 0;
  }

  // Boxes of rows read this frame before any change, and the rows changed
  // this frame that began above the visible part with their old heights.
  private readonly boxes = new Map<Element, DOMRect>();
  private readonly changedAbove = new Map<HTMLElement, number>();

  // Draws or undraws a row now. When it begins above the visible part, the
  // scroll position is moved by the change of its height once the frame's
  // draws are done (keepPlace), so that what is on screen stays where it is.
  private changeKeepingPlace(el: HTMLElement, change: () => void): void {
    const root = this.scroller.current;
    if (!root || !el.isConnected) return;
    let before = this.boxes.get(el);
    if (!before) {
      // Not read this frame: read now (a layout, when an earlier change of
      // the frame left it stale).
      before = el.getBoundingClientRect();
      this.boxes.set(el, before);
    }
    const top = this.viewTop ?? (this.viewTop = root.getBoundingClientRect().top);
    flushSync(change);
    if (before.top < top && !this.changedAbove.has(el)) this.changedAbove.set(el, before.height);
  }

  private viewTop: number | null = null;

  // After a frame's draws: one read of the changed rows' new heights, and
  // one move of the scroll position by their sum.
  private keepPlace(): void {
    const root = this.scroller.current;
    let delta = 0;
    for (const [el, h] of this.changedAbove) if (el.isConnected) delta += el.getBoundingClientRect().height - h;
    this.changedAbove.clear();
    this.boxes.clear();
    this.viewTop = null;
    if (root && delta !== 0 && !this.pinned()) root.scrollTop += delta;
  }
}

function undrawKey(key: string): string {
  return "undraw:" + key;
}

export interface ConversationRowProps extends MessageItemProps<Message> {
  drawNow: boolean; // draw at mount rather than when near the viewport
  rows: RowWindow;
}

// Marks the placeholder's text "hidden until found": not drawn, but found
// by search in page, which reveals it.
function untilFound(el: HTMLDivElement | null): void {
  el?.setAttribute("hidden", "until-found");
}

// Whether a drawn row must stay drawn even far from the viewport: an
// answer still coming, and a row the user has worked in (a folded step, a
// question being edited, a diagram shown as code keep their state) or that
// holds the focus or part of the selection.
function mustStayDrawn(el: HTMLElement, message: Message, touched: boolean): boolean {
  if (touched || el.contains(document.activeElement)) return true;
  if (message.role === "assistant" && (message.status === "streaming" || message.status === "pending")) return true;
  const sel = document.getSelection();
  return !!sel && sel.rangeCount > 0 && !sel.isCollapsed && sel.containsNode(el, true);
}

export const ConversationRow = memo(function ConversationRow({ drawNow, rows, ...row }: ConversationRowProps) {
  const { message, index } = row;
  const [drawn, setDrawn] = useState(drawNow);
  const ref = useRef<HTMLDivElement>(null);
  const touched = useRef(false);
  const current = useRef(message);
  current.current = message;
  // A passive effect: the scroller's ref is set by then, also in the
  // commit that mounts the view itself.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (!drawn) return rows.watch(el, message.id, () => setDrawn(true));
    rows.prepare.around(index);
    const unmeasure = rows.measure(el, message.id);
    const unretire = rows.retire(el, message.id, () => setDrawn(false), () => mustStayDrawn(el, current.current, touched.current));
    return () => {
      unmeasure();
      unretire();
    };
  }, [drawn, rows, message.id]); // eslint-disable-line react-hooks/exhaustive-deps
  // A finished answer not drawn yet can be prepared ahead (PrepareQueue).
  useEffect(() => {
    if (drawn || message.role !== "assistant" || message.status === "streaming" || message.status === "pending") return;
    const blocks = message.blocks;
    return rows.prepare.register(index, () => prepareAnswer(blocks));
  }, [drawn, rows, index, message]);
  const touch = () => {
    touched.current = true;
  };

  if (!drawn) {
    return (
      <div ref={ref} data-index={index} className="conversation-row conversation-row-placeholder" style={{ height: placeholderHeight(message) }}>
        <div ref={untilFound} className="conversation-row-text">
          {placeholderText(message)}
        </div>
      </div>
    );
  }
  return (
    <div ref={ref} data-index={index} className="conversation-row" onPointerDown={touch} onKeyDown={touch}>
      {message.role === "user" ? <QuestionItem {...row} message={message} /> : <AnswerItem {...row} message={message} />}
    </div>
  );
});

// Rows per group: a token that changes one answer draws its group again,
// not every row of a long conversation.
export const GROUP_ROWS = 50;

export interface RowGroupProps {
  sessionId: string;
  from: number; // index of messages[0] in the conversation
  messages: Message[]; // this group's part of the conversation
  drawFrom: number; // rows from here on are drawn at mount (tailFrom)
  switchIndex: number | null; // a version switch held in place
  versions: Map<string, Versions>;
  noVersions: Versions;
  onSelectVersion: MessageItemProps<Message>["onSelectVersion"];
  rows: RowWindow;
}

function sameGroup(a: RowGroupProps, b: RowGroupProps): boolean {
  if (
    a.from !== b.from ||
    a.drawFrom !== b.drawFrom ||
    a.switchIndex !== b.switchIndex ||
    a.versions !== b.versions ||
    a.onSelectVersion !== b.onSelectVersion ||
    a.rows !== b.rows ||
    a.sessionId !== b.sessionId ||
    a.messages.length !== b.messages.length
  ) {
    return false;
  }
  for (let i = 0; i < a.messages.length; i++) if (a.messages[i] !== b.messages[i]) return false;
  return true;
}

// A run of consecutive rows in an element of its own, drawn again only when
// one of its messages (or what the rows share) changed. The element also
// bounds the layout work of a row drawn or grown: the browser lays out the
// rows of one group and the groups, not every row of a long conversation.
export const RowGroup = memo(function RowGroup({ sessionId, from, messages, drawFrom, switchIndex, versions, noVersions, onSelectVersion, rows }: RowGroupProps) {
  return (
    <div className="conversation-group">
      {messages.map((m, k) => (
        <ConversationRow
          key={m.id}
          sessionId={sessionId}
          index={from + k}
          message={m}
          versions={versions.get(m.id) ?? noVersions}
          onSelectVersion={onSelectVersion}
          drawNow={drawnAtMount(from + k, drawFrom, switchIndex)}
          rows={rows}
        />
      ))}
    </div>
  );
}, sameGroup);
