// Small shared hooks of the screens.
import { useEffect, useState } from "react";
import { msUntilMidnight } from "../session/day_groups";
import { NARROW_MAX_WIDTH } from "../stores/layout";

// True while the media query matches.
export function useMediaQuery(query: string): boolean {
  const get = () => {
    try {
      return window.matchMedia(query).matches;
    } catch {
      return false;
    }
  };
  const [match, setMatch] = useState(get);
  useEffect(() => {
    let mq: MediaQueryList;
    try {
      mq = window.matchMedia(query);
    } catch {
      return;
    }
    const on = () => setMatch(mq.matches);
    on();
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, [query]);
  return match;
}

export function useNarrow(): boolean {
  return useMediaQuery(`(max-width: ${NARROW_MAX_WIDTH}px)`);
}

// Today's date, re-evaluated at local midnight, when the window gains focus
// and when the page becomes visible.
export function useToday(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const refresh = () => {
      const d = new Date();
      setNow((old) => (old.toDateString() === d.toDateString() ? old : d));
      clearTimeout(timer);
      timer = setTimeout(refresh, msUntilMidnight(d));
    };
    const onVisible = () => {
      if (document.visibilityState === "visible") refresh();
    };
    timer = setTimeout(refresh, msUntilMidnight(new Date()));
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);
  return now;
}
