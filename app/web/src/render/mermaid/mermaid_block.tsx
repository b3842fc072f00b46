import { useEffect, useRef, useState } from "react";
import { t } from "../../i18n";
import { usePageDark } from "../theme";
import { renderDiagram } from "./mermaid_loader";
import { completeLines } from "./source";

const STREAM_INTERVAL_MS = 100;

// A diagram code block: the drawing by default, with a switch to the code.
// While the answer streams the drawing is redone at most every 100 ms when
// the code changed; when the code does not parse yet, its complete lines are
// tried instead.
export function MermaidBlock({ code, lang, live }: { code: string; lang: string; live: boolean }) {
  const [view, setView] = useState<"diagram" | "code">("diagram");
  const [svg, setSvg] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const dark = usePageDark();
  const drawn = useRef<string | null>(null); // source of the current drawing
  const lastTry = useRef(0);
  const attempt = useRef(0);
  const applied = useRef(0);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  useEffect(() => {
    drawn.current = null; // a theme change redraws
  }, [dark]);

  useEffect(() => {
    if (code.trim() === "") return;
    const wait = live ? Math.max(0, lastTry.current + STREAM_INTERVAL_MS - performance.now()) : 0;
    const timer = setTimeout(() => {
      lastTry.current = performance.now();
      const mine = ++attempt.current;
      const show = (src: string, out: string) => {
        if (!mounted.current || mine < applied.current) return;
        applied.current = mine;
        drawn.current = src;
        setSvg(out);
        setFailed(false);
      };
      renderDiagram(code, dark).then(
        (out) => show(code, out),
        () => {
          if (!live) {
            if (mounted.current && mine >= applied.current) setFailed(true);
            return;
          }
          const part = completeLines(code);
          if (part.trim() === "" || part === drawn.current) return;
          renderDiagram(part, dark).then(
            (out) => show(part, out),
            () => undefined,
          );
        },
      );
    }, wait);
    return () => clearTimeout(timer);
  }, [code, live, dark]);

  let status: string | null = null;
  if (code.trim() === "") status = t("mermaidEmpty");
  else if (failed && !live) status = t("mermaidRenderFail");
  else if (svg === null || live) status = t("mermaidLoading");

  return (
    <div className="rd-mermaid">
      <div className="rd-code-banner">
        <span className="rd-code-lang">{lang}</span>
        <span className="rd-switch" role="group" aria-label={t("mermaidSwitchLabel")}>
          <button type="button" aria-pressed={view === "diagram"} onClick={() => setView("diagram")}>
            {t("mermaidDiagram")}
          </button>
          <button type="button" aria-pressed={view === "code"} onClick={() => setView("code")}>
            {t("mermaidCode")}
          </button>
        </span>
      </div>
      {view === "code" ? (
        <pre className="rd-mermaid-code">
          <code>{code}</code>
        </pre>
      ) : (
        <>
          {svg !== null && !(failed && !live) && (
            // The renderer's own sanitised SVG, stripped of outside references.
            <div className="rd-mermaid-svg" dangerouslySetInnerHTML={{ __html: svg }} />
          )}
          {status !== null && <div className="rd-mermaid-status">{status}</div>}
        </>
      )}
    </div>
  );
}
