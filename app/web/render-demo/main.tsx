// A standalone page for checking and measuring answer rendering in a real
// browser (development only; the production build does not include it).
// Query: theme=light|dark, case=rich|stream-diagram|bench, locale=zh-CN|en-US.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { setCatalogLocale } from "../src/i18n";
import { AnswerView } from "../src/render/answer_view";
import { QuestionView } from "../src/render/question_files";
import { SidePanel } from "../src/render/side_panel";
import { benchAnswer, richAnswer, richQuestion, streamingDiagram } from "./fixture";

declare global {
  interface Window {
    __bench?: { renderMs: number; settledMs: number; chars: number };
  }
}

const params = new URLSearchParams(location.search);
document.documentElement.dataset.theme = params.get("theme") === "dark" ? "dark" : "light";
setCatalogLocale(params.get("locale") === "en-US" ? "en-US" : "zh-CN");
const which = params.get("case") ?? "rich";
const root = createRoot(document.getElementById("root")!);

function Page({ children }: { children: React.ReactNode }) {
  return (
    <div className="demo">
      <div className="demo-chat">{children}</div>
      <div className="demo-side">
        <SidePanel />
      </div>
    </div>
  );
}

if (which === "bench") {
  const blocks = benchAnswer();
  const chars = blocks.reduce((n, b) => n + (typeof b.text === "string" ? b.text.length : 0), 0);
  const t0 = performance.now();
  flushSync(() =>
    root.render(
      <Page>
        <AnswerView blocks={blocks} status="done" messageKey="bench" />
      </Page>,
    ),
  );
  const renderMs = performance.now() - t0;
  // Settled: every formula typeset and every code block highlighted.
  const settled = () => document.querySelectorAll(".katex").length >= 5 && document.querySelectorAll('.rd-code pre[class^="language-"]:not([data-lit])').length === 0;
  const wait = () => {
    if (settled()) window.__bench = { renderMs, settledMs: performance.now() - t0, chars };
    else requestAnimationFrame(wait);
  };
  requestAnimationFrame(wait);
} else if (which === "stream-diagram") {
  root.render(
    <Page>
      <AnswerView blocks={streamingDiagram} status="streaming" messageKey="s" />
    </Page>,
  );
} else {
  root.render(
    <Page>
      <QuestionView text={richQuestion.text} files={richQuestion.files} />
      <AnswerView blocks={richAnswer} status="done" messageKey="rich" thinking actions={<div className="demo-actions" />} />
    </Page>,
  );
}
