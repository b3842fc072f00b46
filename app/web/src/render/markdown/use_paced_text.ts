import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { RefreshPacer } from "./pacer";

// The text to draw for content that may still be streaming: while `live`,
// updates are held back to the pace of RefreshPacer, measured on this
// component's own render and commit; otherwise the latest text at once.
export function usePacedText(text: string, live: boolean): string {
  const [shown, setShown] = useState(text);
  const pacer = useRef(new RefreshPacer());
  const latest = useRef(text);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const startedAt = useRef<number | null>(null);
  latest.current = text;

  useEffect(() => {
    if (!live || text === shown) {
      if (timer.current !== undefined) {
        clearTimeout(timer.current);
        timer.current = undefined;
      }
      if (!live && text !== shown) setShown(text);
      return;
    }
    if (timer.current !== undefined) return;
    const refresh = () => {
      timer.current = undefined;
      startedAt.current = performance.now();
      setShown(latest.current);
    };
    const wait = pacer.current.wait(performance.now());
    if (wait <= 0) refresh();
    else timer.current = setTimeout(refresh, wait);
  }, [text, live, shown]);

  useEffect(
    () => () => {
      if (timer.current !== undefined) clearTimeout(timer.current);
    },
    [],
  );

  // Children commit before this effect runs, so this measures the whole
  // parse and draw of the new text.
  useLayoutEffect(() => {
    if (startedAt.current === null) return;
    pacer.current.record(startedAt.current, performance.now());
    startedAt.current = null;
  }, [shown]);

  return live ? shown : text;
}
