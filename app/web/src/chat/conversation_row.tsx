// One row of the conversation: the question or answer drawn in full, or,
// until it comes near the viewport, a placeholder of about its height that
// holds its plain text for search in page (see windowing.ts).
import { memo, useEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";
import type { Message, Versions } from "../session/convert";
import { AnswerItem } from "./answer_item";
import type { MessageItemProps } from "./message_row";
import { QuestionItem } from "./question_item";
import { DrawQueue, drawnAtMount, placeholderHeight, placeholderText, rememberHeight } from "./windowing";

// How far from the viewport (above and below) a placeholder starts being
// drawn: about one and a half screens.
const NEAR_MARGIN = "1200px 0px";

// The rows of one chat view: watches the placeholders near the viewport of
// `scroller` and draws them through a DrawQueue, and measures drawn rows.
// Made once per view; lives on the page's one thread.
export class RowWindow {
  private readonly queue = new DrawQueue();
  private near: IntersectionObserver | null = null;
  private sizes: ResizeObserver | null = null;
  private readonly draws = new Map<Element, { key: string; draw: () => void }>();
  private readonly measuredKeys = new Map<Element, string>();

  constructor(private readonly scroller: RefObject<HTMLElement | null>) {}

  // Draws `el`'s row by `draw` once it comes near the viewport; returns the
  // function that stops watching it.
  watch(el: HTMLElement, key: string, draw: () => void): () => void {
    const io = this.observer();
    if (!io) {
      draw(); // no viewport to wait for
      return () => {};
    }
    this.draws.set(el, { key, draw });
    io.observe(el);
    return () => {
      io.unobserve(el);
      this.draws.delete(el);
      this.queue.drop(key);
    };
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
    });
    this.measuredKeys.set(el, key);
    this.sizes.observe(el);
    return () => {
      this.sizes?.unobserve(el);
      this.measuredKeys.delete(el);
    };
  }

  disconnect(): void {
    this.near?.disconnect();
    this.sizes?.disconnect();
    this.draws.clear();
    this.measuredKeys.clear();
  }

  private observer(): IntersectionObserver | null {
    if (this.near) return this.near;
    const root = this.scroller.current;
    if (!root || typeof IntersectionObserver === "undefined") return null;
    this.near = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          const d = this.draws.get(e.target);
          if (!d) continue;
          const el = e.target as HTMLElement;
          if (e.isIntersecting) this.queue.want(d.key, () => this.drawKeepingPlace(el, d.draw), () => this.distance(el));
          else this.queue.drop(d.key);
        }
      },
      { root, rootMargin: NEAR_MARGIN },
    );
    return this.near;
  }

  // Pixels between `el` and the visible part of the scroller.
  private distance(el: HTMLElement): number {
    const root = this.scroller.current;
    if (!root) return 0;
    const view = root.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    if (r.bottom < view.top) return view.top - r.bottom;
    if (r.top > view.bottom) return r.top - view.bottom;
    return 0;
  }

  // Draws a row now; when it begins above the visible part, the scroll
  // position moves by the change of its height, so that what is on screen
  // stays where it is.
  private drawKeepingPlace(el: HTMLElement, draw: () => void): void {
    const root = this.scroller.current;
    if (!root || !el.isConnected) return;
    const top = root.getBoundingClientRect().top;
    const before = el.getBoundingClientRect();
    flushSync(draw);
    if (before.top < top) {
      const delta = el.getBoundingClientRect().height - before.height;
      if (delta !== 0) root.scrollTop += delta;
    }
  }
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

export const ConversationRow = memo(function ConversationRow({ drawNow, rows, ...row }: ConversationRowProps) {
  const { message, index } = row;
  const [drawn, setDrawn] = useState(drawNow);
  const ref = useRef<HTMLDivElement>(null);
  // A passive effect: the scroller's ref is set by then, also in the
  // commit that mounts the view itself.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    return drawn ? rows.measure(el, message.id) : rows.watch(el, message.id, () => setDrawn(true));
  }, [drawn, rows, message.id]);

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
    <div ref={ref} data-index={index} className="conversation-row">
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
  count: number; // messages in the conversation
  switchIndex: number | null; // a version switch held in place
  versions: Map<string, Versions>;
  noVersions: Versions;
  onSelectVersion: MessageItemProps<Message>["onSelectVersion"];
  rows: RowWindow;
}

function sameGroup(a: RowGroupProps, b: RowGroupProps): boolean {
  if (
    a.from !== b.from ||
    a.count !== b.count ||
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

// A run of consecutive rows, drawn again only when one of its messages (or
// what the rows share) changed.
export const RowGroup = memo(function RowGroup({ sessionId, from, messages, count, switchIndex, versions, noVersions, onSelectVersion, rows }: RowGroupProps) {
  return (
    <>
      {messages.map((m, k) => (
        <ConversationRow
          key={m.id}
          sessionId={sessionId}
          index={from + k}
          message={m}
          versions={versions.get(m.id) ?? noVersions}
          onSelectVersion={onSelectVersion}
          drawNow={drawnAtMount(from + k, count, switchIndex)}
          rows={rows}
        />
      ))}
    </>
  );
}, sameGroup);
