// Keeps a scroll container at its bottom while its content grows, unless
// the user scrolled up; coming back within 40 px of the bottom sticks again.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

export const STICK_DISTANCE_PX = 40;
const SMOOTH_MAX_SCREENS = 3;

export function distanceFromBottom(el: { scrollHeight: number; scrollTop: number; clientHeight: number }): number {
  return el.scrollHeight - el.scrollTop - el.clientHeight;
}

export interface StickControl {
  atBottom: boolean;
  scrollToBottom: (smooth?: boolean) => void;
  // Stops following the bottom until the user scrolls back down (used while
  // an element is kept in place on screen).
  release: () => void;
}

// `attached` tells when the content element exists (it may appear after
// the first drawing, e.g. once a session has loaded).
export function useStickToBottom(
  scroller: RefObject<HTMLElement | null>,
  content: RefObject<HTMLElement | null>,
  resetKey: string,
  attached: boolean,
): StickControl {
  const stick = useRef(true);
  const [atBottom, setAtBottom] = useState(true);

  // A smooth scroll only over a few screens: a longer one would pass (and
  // draw) every row on the way, and rows that change height under it make
  // it stop short of the end.
  const scrollToBottom = useCallback(
    (smooth = false) => {
      const el = scroller.current;
      if (!el) return;
      stick.current = true;
      setAtBottom(true);
      const far = distanceFromBottom(el) > SMOOTH_MAX_SCREENS * el.clientHeight;
      el.scrollTo({ top: el.scrollHeight, behavior: smooth && !far ? "smooth" : "auto" });
    },
    [scroller],
  );

  useLayoutEffect(() => {
    stick.current = true;
    setAtBottom(true);
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [resetKey, scroller]);

  useEffect(() => {
    const el = scroller.current;
    const inner = content.current;
    if (!el || !inner) return;
    if (stick.current) el.scrollTop = el.scrollHeight;
    const onScroll = () => {
      const near = distanceFromBottom(el) <= STICK_DISTANCE_PX;
      stick.current = near;
      setAtBottom(near);
    };
    const ro = new ResizeObserver(() => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    });
    el.addEventListener("scroll", onScroll, { passive: true });
    ro.observe(inner);
    return () => {
      el.removeEventListener("scroll", onScroll);
      ro.disconnect();
    };
  }, [scroller, content, attached]);

  const release = useCallback(() => {
    stick.current = false;
  }, []);

  return { atBottom, scrollToBottom, release };
}
