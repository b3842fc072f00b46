import { useEffect, useMemo, useRef, useState } from "react";
import { loadKatex, loadedKatex, type Katex } from "./katex_loader";

function useKatex(): Katex | null {
  const [k, setK] = useState<Katex | null>(loadedKatex);
  useEffect(() => {
    if (k) return;
    let live = true;
    loadKatex().then(
      (mod) => live && setK(() => mod),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [k]);
  return k;
}

// One formula. Until the typesetter is loaded, and when typesetting fails
// before it ever succeeded for this element, the raw formula is shown;
// after a failure the last good rendering stays.
export function MathView({ tex, display }: { tex: string; display: boolean }) {
  const katex = useKatex();
  const lastGood = useRef<string | null>(null);
  const html = useMemo(() => {
    if (!katex) return null;
    try {
      // The typesetter's own markup; trust is off, so no command can add
      // links, classes, styles or pictures.
      lastGood.current = katex.renderToString(tex, { displayMode: display, throwOnError: true, strict: false, trust: false });
    } catch {
      // keep the last good rendering
    }
    return lastGood.current;
  }, [katex, tex, display]);
  if (html === null) return display ? <p className="rd-math-raw">{tex}</p> : <span className="rd-math-raw">{tex}</span>;
  return display ? (
    <div className="rd-math-display" dangerouslySetInnerHTML={{ __html: html }} />
  ) : (
    <span className="rd-math-inline" dangerouslySetInnerHTML={{ __html: html }} />
  );
}
