// Carrying out a search hit's jump request (stores/search.ts) in the chat
// view: once the hit's question or answer is on the visible path and its
// row is mounted, the row is scrolled to, drawn (a placeholder near the
// viewport is drawn by the row window like any other), and the searched
// words are scrolled into view and flashed (term_highlight.ts).
import { useEffect, useRef, type RefObject } from "react";
import { questionId, type Message } from "../session/convert";
import { takeJump, useSearch, type JumpRequest } from "../stores/search";
import { flashRanges, termRanges } from "./term_highlight";

// How long a request waits for its turn to be shown (the session to load
// and the versions leading to it to be chosen) before it is dropped, so
// that a request that could not be carried out does not fire when the
// session is opened later.
const JUMP_WAIT_MS = 10_000;
// How long the row gets to be drawn once scrolled to.
const DRAW_WAIT_MS = 3_000;

// `mountFrom`: rows before it are not mounted yet (chat_view.tsx);
// `release` stops the view following the bottom.
export function useJumpToTurn(
  sessionId: string,
  messages: readonly Message[],
  mountFrom: number,
  scroller: RefObject<HTMLElement | null>,
  release: () => void,
): void {
  const jump = useSearch((s) => s.jump);
  const cancel = useRef<(() => void) | null>(null);
  useEffect(() => () => cancel.current?.(), []);
  useEffect(() => {
    if (!jump || jump.sessionId !== sessionId) return;
    if (Date.now() - jump.at > JUMP_WAIT_MS) {
      takeJump(jump);
      return;
    }
    const index = rowIndexOf(messages, jump);
    // Not on the visible path yet (a version is being chosen) or not
    // mounted yet (rows are mounted in steps): this runs again when either
    // changes.
    if (index < 0 || index < mountFrom || !takeJump(jump)) return;
    release();
    cancel.current?.();
    cancel.current = bringIntoView(scroller, index, jump.terms);
  }, [jump, sessionId, messages, mountFrom, scroller, release]);
}

function rowIndexOf(messages: readonly Message[], jump: JumpRequest): number {
  const id = jump.where === "answer" ? jump.turnId : questionId(jump.turnId);
  return messages.findIndex((m) => m.id === id);
}

// Scrolls to the row at `index`, waits a few frames for it to be drawn,
// then shows and flashes the first words found in it (or the row). Returns
// the function that stops it and removes the flash.
function bringIntoView(scroller: RefObject<HTMLElement | null>, index: number, terms: string[]): () => void {
  let frame = 0;
  let stopped = false;
  let unflash = () => {};
  let scrolled = false;
  const deadline = performance.now() + DRAW_WAIT_MS;
  const step = () => {
    if (stopped) return;
    const sc = scroller.current;
    const row = sc?.querySelector<HTMLElement>(`.conversation-row[data-index="${index}"]`);
    if (sc && row) {
      if (!row.classList.contains("conversation-row-placeholder")) {
        const ranges = termRanges(row, terms);
        showInView(sc, ranges[0] ?? row);
        unflash = flashRanges(ranges);
        return;
      }
      if (!scrolled) {
        // A placeholder: once near the viewport, the row window draws it.
        showInView(sc, row);
        scrolled = true;
      }
    }
    if (performance.now() < deadline) frame = requestAnimationFrame(step);
  };
  step();
  return () => {
    stopped = true;
    cancelAnimationFrame(frame);
    unflash();
  };
}

// Puts `target` in the middle of the scroller's view when it is not well
// inside it already (its top when taller than the view).
function showInView(sc: HTMLElement, target: Element | Range): void {
  const view = sc.getBoundingClientRect();
  const r = target.getBoundingClientRect();
  const margin = Math.min(80, view.height / 4);
  if (r.top >= view.top + margin && r.bottom <= view.bottom - margin) return;
  const offset = r.height < view.height - 2 * margin ? (view.height - r.height) / 2 : margin;
  sc.scrollTop += r.top - view.top - offset;
}
