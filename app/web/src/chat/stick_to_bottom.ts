// Keeps a scroll container at its bottom while its content grows or its
// view shrinks, unless the user scrolled up; coming back within 40 px of the
// bottom sticks again. Only a move up lets go: a layout that puts the end
// further away in one step (the composer growing while an answer ends) is
// followed, not read as the reader leaving.
// A smooth jump to the bottom sticks from its start: the scroll events of
// its animation do not count as scrolling up (content growing under it would
// otherwise leave it short of the end, not following), until it ends or the
// user takes over with the wheel, a touch, a key or the pointer.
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
  // Whether the bottom is being followed now (read outside rendering).
  following: () => boolean;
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
  const jumping = useRef(false);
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
      jumping.current = smooth && !far && distanceFromBottom(el) > STICK_DISTANCE_PX;
      el.scrollTo({ top: el.scrollHeight, behavior: jumping.current ? "smooth" : "auto" });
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
    let lastTop = el.scrollTop;
    const onScroll = () => {
      const movedUp = el.scrollTop < lastTop - 1;
      lastTop = el.scrollTop;
      const near = distanceFromBottom(el) <= STICK_DISTANCE_PX;
      if (!near && !movedUp && stick.current && !jumping.current) {
        el.scrollTop = el.scrollHeight;
        return;
      }
      if (jumping.current) {
        if (!near) return;
        jumping.current = false;
      }
      stick.current = near;
      setAtBottom(near);
    };
    // The end of a smooth jump: if the content grew past where it aimed,
    // the rest is covered at once.
    const onScrollEnd = () => {
      if (!jumping.current) return;
      jumping.current = false;
      if (stick.current) el.scrollTop = el.scrollHeight;
    };
    const takeOver = () => {
      jumping.current = false;
    };
    const ro = new ResizeObserver(() => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    });
    const input = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    el.addEventListener("scroll", onScroll, { passive: true });
    el.addEventListener("scrollend", onScrollEnd);
    for (const type of input) el.addEventListener(type, takeOver, { passive: true });
    ro.observe(inner);
    ro.observe(el);
    return () => {
      el.removeEventListener("scroll", onScroll);
      el.removeEventListener("scrollend", onScrollEnd);
      for (const type of input) el.removeEventListener(type, takeOver);
      ro.disconnect();
    };
  }, [scroller, content, attached]);

  const release = useCallback(() => {
    stick.current = false;
  }, []);
  const following = useCallback(() => stick.current, []);

  return { atBottom, scrollToBottom, release, following };
}
