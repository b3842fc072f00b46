import { useEffect, useMemo, useState, type ReactNode } from "react";
import type { Block } from "../api/types";
import { t } from "../i18n";
import { usePrefs } from "../stores/prefs";
import { toggleSidePanel } from "../stores/sidepanel";
import { Markdown } from "./markdown/markdown";
import { IconStack } from "./source_card";
import { StepView, type StepContext } from "./steps";
import { buildAnswerModel, hasVisibleText, headerShown, headerTitle, isRefusal, templateShown } from "./view_model";
import "./render.css";

export type AnswerViewStatus = "done" | "streaming" | "stopped" | "pending";

export interface AnswerViewProps {
  blocks: Block[];
  status: AnswerViewStatus;
  stopReason?: string;
  messageKey: string; // the answer message's id; keys its side-panel openers
  thinking?: boolean; // extended thinking was on for this answer
  failed?: boolean; // the generation failed (rather than being stopped)
  actions?: ReactNode; // the version switcher and actions, shown once not streaming
}

// Redraws its caller every second while `on`.
function useTick(on: boolean): void {
  const [, set] = useState(0);
  useEffect(() => {
    if (!on) return;
    const id = setInterval(() => set((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [on]);
}

// One answer: the header with its thinking and tool steps, the answer text,
// the template text, the search summary and the actions.
export function AnswerView({ blocks, status, stopReason, messageKey, thinking = false, failed = false, actions }: AnswerViewProps) {
  usePrefs((s) => s.locale);
  const streaming = status === "streaming" || status === "pending";
  const stopped = !streaming && (status === "stopped" || stopReason === "user_stopped");
  const model = useMemo(() => buildAnswerModel(blocks, streaming), [blocks, streaming]);
  const refusal = isRefusal(stopReason);
  const visible = hasVisibleText(model);
  const [folded, setFolded] = useState(false);
  useTick(streaming && !visible);

  const showHeader = headerShown(model, { thinking, streaming, stopReason });
  const title = showHeader ? headerTitle(model, blocks, { thinking, streaming }) : undefined;
  const ctx: StepContext = { messageKey, sources: model.sources, live: streaming, stopped };
  const template = templateShown(model, stopReason);
  const running = streaming && !visible;

  return (
    <div className="rd rd-answer" data-status={status}>
      {showHeader && (
        <section className="rd-header">
          {title && (
            <button type="button" className={running ? "rd-title rd-title-running" : "rd-title"} aria-expanded={!folded} onClick={() => setFolded((f) => !f)}>
              <span>{t(title.key, title.params)}</span>
              <span className={folded ? "rd-chevron rd-chevron-folded" : "rd-chevron"} aria-hidden>
                ›
              </span>
            </button>
          )}
          {!folded && model.steps.length > 0 && (
            <div className="rd-steps">
              {model.steps.map((s) => (
                <StepView key={s.key} step={s} ctx={ctx} />
              ))}
            </div>
          )}
        </section>
      )}
      {model.answer && <Markdown className="rd-body" text={model.answer.markdown} sources={model.sources} live={streaming} />}
      {streaming && model.steps.length === 0 && !model.answer && !thinking && (
        <div className="rd-dots" aria-label={t("messageThinking")}>
          <span />
          <span />
          <span />
        </div>
      )}
      {template !== "" && <Markdown className={refusal ? "rd-body rd-template rd-refusal" : "rd-body rd-template"} text={template} />}
      {/* An answer that ended early (stopped, or failed): say so under what it
          holds, so a cut answer does not pass for a finished one. */}
      {status === "stopped" && !refusal && template === "" && (
        <p className={failed ? "rd-note rd-note-failed" : "rd-note"} role="note">
          {t(failed ? "messageAnswerFailed" : "messageAnswerStopped")}
        </p>
      )}
      {!streaming && !refusal && model.searchResults.length > 0 && (
        <button type="button" className="rd-summary" onClick={() => toggleSidePanel(`${messageKey}:summary`, model.searchResults)}>
          <IconStack sources={model.searchResults} />
          <span>{model.searchResults.length === 1 ? t("messageSearchSummary") : t("messageSearchSummaries", { count: model.searchResults.length })}</span>
        </button>
      )}
      {!streaming && actions}
    </div>
  );
}
