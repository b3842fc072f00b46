import { useEffect, useState } from "react";
import { t } from "../i18n";
import { toggleSidePanel } from "../stores/sidepanel";
import { Markdown } from "./markdown/markdown";
import { externalLink, safeHref } from "./markdown/links";
import { IconStack } from "./source_card";
import type { Source } from "./sources";
import { isDeepKind, isImageKind, type FindStep, type OpenStep, type ReadLinkStep, type SearchStep, type Step } from "./view_model";

export interface StepContext {
  messageKey: string; // prefixes the side-panel keys of this answer
  sources: Source[];
  live: boolean; // the answer is streaming
  stopped: boolean; // the answer was stopped and no longer streams
}

// One of the queries, changing every 2 seconds when there are several.
function RotatingQuery({ queries }: { queries: string[] }) {
  const [i, setI] = useState(0);
  useEffect(() => {
    if (queries.length < 2) return;
    const id = setInterval(() => setI((n) => n + 1), 2000);
    return () => clearInterval(id);
  }, [queries.length]);
  return <span className="rd-query">{queries[i % queries.length]}</span>;
}

function SearchLine({ step, ctx }: { step: SearchStep; ctx: StepContext }) {
  const deep = isDeepKind(step.kind);
  if (step.status === "wip") {
    if (step.queries.length === 0) return <div className="rd-step-line rd-wip">{t(isImageKind(step.kind) ? "imageSearching" : "messageSearching")}</div>;
    return (
      <div className="rd-step-line rd-wip">
        {t("toolSearchIntro")}
        <RotatingQuery queries={step.queries} />
      </div>
    );
  }
  if (step.status === "failed") return <div className="rd-step-line rd-failed">{t(ctx.stopped ? "searchStopped" : "toolSearchFail")}</div>;
  const n = step.results.length;
  if (n === 0) return <div className="rd-step-line">{t(deep ? "toolSearchNoResult" : "messageSearchNoResult")}</div>;
  const label = deep ? (n === 1 ? t("toolSearch1Result") : t("toolSearchResults", { count: n })) : n === 1 ? t("messageSearchResult") : t("messageSearchResults", { count: n });
  return (
    <button type="button" className="rd-step-line rd-step-button" onClick={() => toggleSidePanel(`${ctx.messageKey}:${step.key}`, step.results)} title={step.queries.join(" · ")}>
      <IconStack sources={step.results} />
      <span>{label}</span>
    </button>
  );
}

function PageChip({ url, title, failed }: { url: string; title: string; failed: boolean }) {
  const href = failed ? undefined : safeHref(url);
  const label = title || url;
  if (!href)
    return (
      <span className={failed ? "rd-chip rd-chip-failed" : "rd-chip"} title={failed ? t("toolOpenFailTooltip") : url}>
        {label}
      </span>
    );
  return (
    <a className="rd-chip" href={href} title={url} {...externalLink}>
      {label}
    </a>
  );
}

function OpenLine({ step, ctx }: { step: OpenStep; ctx: StepContext }) {
  if (step.pages.every((p) => p.status === "failed")) return <div className="rd-step-line rd-failed">{t("toolOpenFail")}</div>;
  const n = step.pages.length;
  const openAll = () => {
    const urls = new Set(step.pages.map((p) => p.url));
    toggleSidePanel(`${ctx.messageKey}:${step.key}`, ctx.sources.filter((s) => urls.has(s.url)));
  };
  return (
    <div className="rd-step-line rd-step-wrap">
      <span>{n === 1 ? t("toolOpenOneIntro") : t("toolOpensIntro", { count: n })}</span>
      {step.pages.slice(0, 5).map((p) => (
        <PageChip key={p.id} url={p.url} title={p.title} failed={p.status === "failed"} />
      ))}
      {n > 5 && (
        <button type="button" className="rd-chip rd-chip-more" onClick={openAll}>
          {t("toolOpenViewAll")}
        </button>
      )}
    </div>
  );
}

function FindLine({ step }: { step: FindStep }) {
  if (step.patterns.every((p) => p.status === "failed")) return <div className="rd-step-line rd-failed">{t("toolFindFail")}</div>;
  return (
    <div className="rd-step-line rd-step-wrap">
      <span>{t("toolFindIntro")}</span>
      {step.patterns.map((p) => (
        <span key={p.id} className={p.status === "failed" ? "rd-chip rd-chip-failed" : "rd-chip"} title={p.status === "failed" ? t("toolFindFailTooltip") : undefined}>
          {p.pattern}
          {p.status === "failed" ? <span className="rd-mark rd-mark-fail"> ✕</span> : p.status === "done" ? <span className="rd-mark rd-mark-done"> ✓</span> : null}
        </span>
      ))}
    </div>
  );
}

function ReadLinkLine({ step }: { step: ReadLinkStep }) {
  return (
    <div className="rd-step-line rd-step-wrap rd-wip">
      <span>{t("readingLink")}</span>
      {step.links.map((l) => (
        <PageChip key={l.id} url={l.url} title={l.title} failed={false} />
      ))}
    </div>
  );
}

export function StepView({ step, ctx }: { step: Step; ctx: StepContext }) {
  switch (step.type) {
    case "thinking":
      return (
        <div className="rd-step rd-thinking">
          <Markdown text={step.blocks.map((b) => (typeof b.thinking === "string" ? b.thinking : "")).join("\n\n")} links={false} live={ctx.live} />
        </div>
      );
    case "text":
      return (
        <div className="rd-step rd-step-text">
          <Markdown text={step.markdown} sources={ctx.sources} live={ctx.live} />
        </div>
      );
    case "search":
      return (
        <div className="rd-step">
          <SearchLine step={step} ctx={ctx} />
        </div>
      );
    case "open":
      return (
        <div className="rd-step">
          <OpenLine step={step} ctx={ctx} />
        </div>
      );
    case "find":
      return (
        <div className="rd-step">
          <FindLine step={step} />
        </div>
      );
    case "read_link":
      return (
        <div className="rd-step">
          <ReadLinkLine step={step} />
        </div>
      );
  }
}
