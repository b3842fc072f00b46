// The view model of one answer: its block list turned into the steps of the
// header (thinking, text runs, web search, page opening, finding in a page,
// link reading), the final answer text with citation marks, and the source
// registry behind the marks. Pure functions; the components draw the result.

import type { Block } from "../api/types";
import { t, type MessageKey, type MessageParams } from "../i18n";
import { SourceRegistry, type Source } from "./sources";

export type StepStatus = "wip" | "done" | "failed";

export interface ThinkingStep {
  type: "thinking";
  key: string;
  blocks: Block[];
}
export interface TextStep {
  type: "text";
  key: string;
  markdown: string;
}
export interface SearchStep {
  type: "search";
  key: string;
  kind: string;
  queries: string[];
  results: Source[];
  status: StepStatus;
}
export interface PageEntry {
  id: string;
  url: string;
  title: string;
  status: StepStatus;
}
export interface OpenStep {
  type: "open";
  key: string;
  pages: PageEntry[];
}
export interface FindStep {
  type: "find";
  key: string;
  patterns: { id: string; pattern: string; status: StepStatus }[];
}
export interface ReadLinkStep {
  type: "read_link";
  key: string;
  links: PageEntry[];
}
export type Step = ThinkingStep | TextStep | SearchStep | OpenStep | FindStep | ReadLinkStep;

export interface AnswerText {
  markdown: string; // with "[citation:N]" marks
  plain: string; // the block texts as written
}

export interface AnswerModel {
  steps: Step[];
  answer?: AnswerText;
  sources: Source[];
  searchResults: Source[];
  template: string; // texts of the template blocks, joined ("" when none)
}

export const isDeepKind = (kind: string) => kind === "deep_search" || kind === "deep_image_search";
export const isImageKind = (kind: string) => kind === "image_search" || kind === "deep_image_search";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// The fetched page of a web-fetch result, when it is one.
function fetchedPage(result: Block | undefined): Obj | undefined {
  const c = result?.content;
  return isObj(c) && c.type === "web_fetch_result" ? c : undefined;
}

function searchItems(result: Block): { items: Obj[]; failed: boolean } {
  const c = result.content;
  if (isObj(c)) return { items: [], failed: c.type === "web_search_tool_result_error" };
  if (!Array.isArray(c)) return { items: [], failed: false };
  const items: Obj[] = [];
  let failed = false;
  for (const it of c) {
    if (!isObj(it)) continue;
    if (it.type === "web_search_tool_result_error") failed = true;
    else if (it.type === "web_search_result") items.push(it);
  }
  return { items, failed };
}

// A tool use's action. Uses without one are searches when their input names
// a query (the service's plain search tool), else finds.
function actionOf(use: Block): string {
  const input = isObj(use.input) ? use.input : {};
  const a = str(input.action);
  if (a !== "") return a;
  if (typeof input.query === "string" || Array.isArray(input.queries)) return "search";
  return "";
}

function queriesOf(use: Block): string[] {
  const input = isObj(use.input) ? use.input : {};
  if (Array.isArray(input.queries)) {
    const qs = input.queries.filter((q): q is string => typeof q === "string" && q.trim() !== "");
    if (qs.length > 0) return qs;
  }
  const q = str(input.query);
  return q.trim() !== "" ? [q] : [];
}

function mergeStatus(a: StepStatus, b: StepStatus): StepStatus {
  if (a === "wip" || b === "wip") return "wip";
  if (a === "failed" && b === "failed") return "failed";
  return "done";
}

interface RunPart {
  text: string;
  citations: unknown[];
}

// Turns a text run into Markdown with citation marks, adding every cited page
// to the registry.
export function runToMarkdown(parts: RunPart[], reg: SourceRegistry): AnswerText {
  let markdown = "";
  let plain = "";
  for (const p of parts) {
    plain += p.text;
    const indexes: number[] = [];
    for (const c of p.citations) {
      if (!isObj(c)) continue;
      const src = reg.add({ url: str(c.url), title: c.title });
      if (src && !indexes.includes(src.index)) indexes.push(src.index);
    }
    if (indexes.length === 0) {
      markdown += p.text;
      continue;
    }
    const body = p.text.replace(/\s+$/, "");
    markdown += body + indexes.map((i) => `[citation:${i}]`).join("") + p.text.slice(body.length);
  }
  return { markdown, plain };
}

export function buildAnswerModel(blocks: Block[], streaming: boolean): AnswerModel {
  const reg = new SourceRegistry();
  const results = new Map<string, Block>();
  for (const b of blocks) {
    if ((b.type === "web_search_tool_result" || b.type === "web_fetch_tool_result") && typeof b.tool_use_id === "string") {
      results.set(b.tool_use_id, b);
    }
  }
  const resultOf = (use: Block) => (typeof use.id === "string" ? results.get(use.id) : undefined);

  // First pass: pages that came from search results (and deep-search page
  // opens) take their numbers before any citation.
  const searchResults: Source[] = [];
  const searchSources = new Map<string, Source[]>();
  for (const use of blocks) {
    if (use.type !== "server_tool_use") continue;
    const res = resultOf(use);
    if (!res) continue;
    if (res.type === "web_search_tool_result") {
      const mine: Source[] = [];
      for (const it of searchItems(res).items) {
        const src = reg.add({
          url: str(it.url),
          title: it.title,
          publishedAt: it.page_age,
          siteName: it.site_name,
          snippet: it.snippet,
          siteIcon: it.site_icon,
        });
        if (!src) continue;
        if (!mine.includes(src)) mine.push(src);
        if (!searchResults.includes(src)) searchResults.push(src);
      }
      if (typeof use.id === "string") searchSources.set(use.id, mine);
    } else if (res.type === "web_fetch_tool_result" && use.kind === "deep_search") {
      const page = fetchedPage(res);
      if (page) {
        const doc = isObj(page.content) ? page.content : {};
        reg.add({ url: str(page.url), title: doc.title, publishedAt: page.published_at });
      }
    }
  }

  // Second pass: the steps in block order.
  const steps: Step[] = [];
  let run: RunPart[] = [];
  let runStart = -1;
  let group: ThinkingStep | undefined;
  const searchByKind = new Map<string, SearchStep>();
  const template: string[] = [];

  const flush = () => {
    if (run.length > 0) {
      const md = runToMarkdown(run, reg);
      if (md.markdown.trim() !== "") steps.push({ type: "text", key: `text-${runStart}`, markdown: md.markdown });
    }
    run = [];
    runStart = -1;
  };
  const last = () => steps[steps.length - 1];

  blocks.forEach((b, i) => {
    if (b.type === "text" && b.isTemplate === true) {
      template.push(str(b.text));
      return;
    }
    if (b.type !== "thinking") group = undefined;

    if (b.type === "text") {
      if (runStart < 0) runStart = i;
      run.push({ text: str(b.text), citations: Array.isArray(b.citations) ? b.citations : [] });
      return;
    }
    if (b.type === "thinking") {
      if (group) group.blocks.push(b);
      else if (str(b.thinking) !== "") {
        flush();
        group = { type: "thinking", key: `thinking-${i}`, blocks: [b] };
        steps.push(group);
      }
      return;
    }
    if (b.type !== "server_tool_use") return;

    const action = actionOf(b);
    const res = resultOf(b);
    const page = fetchedPage(res);
    const input = isObj(b.input) ? b.input : {};
    const inputUrl = str(input.url);
    if (action === "read_link" && inputUrl === "" && str(page?.url) === "") return;
    flush();

    let status: StepStatus;
    if (res?.type === "web_search_tool_result") status = searchItems(res).failed ? "failed" : "done";
    else if (res?.type === "web_fetch_tool_result") status = page ? "done" : "failed";
    else status = streaming ? "wip" : "failed";
    const id = str(b.id);

    if (action === "search") {
      const kind = str(b.kind) || "search";
      const found = searchSources.get(id) ?? [];
      const prev = last();
      let target: SearchStep | undefined;
      if (isDeepKind(kind)) {
        if (prev?.type === "search" && prev.kind === kind) target = prev;
      } else target = searchByKind.get(kind);
      if (target) {
        target.queries.push(...queriesOf(b));
        for (const s of found) if (!target.results.includes(s)) target.results.push(s);
        target.status = mergeStatus(target.status, status);
        return;
      }
      const step: SearchStep = { type: "search", key: id, kind, queries: queriesOf(b), results: [...found], status };
      steps.push(step);
      if (!isDeepKind(kind)) searchByKind.set(kind, step);
      return;
    }

    if (action === "read_link" || action === "open_page") {
      const doc = page && isObj(page.content) ? page.content : {};
      const url = inputUrl || str(page?.url);
      const entry: PageEntry = { id, url, title: str(doc.title) || inputUrl, status };
      const prev = last();
      if (action === "read_link") {
        if (status !== "wip") return;
        if (prev?.type === "read_link") prev.links.push(entry);
        else steps.push({ type: "read_link", key: id, links: [entry] });
      } else if (prev?.type === "open") prev.pages.push(entry);
      else steps.push({ type: "open", key: id, pages: [entry] });
      return;
    }

    const entry = { id, pattern: str(input.pattern), status };
    const prev = last();
    if (prev?.type === "find") prev.patterns.push(entry);
    else steps.push({ type: "find", key: id, patterns: [entry] });
  });

  let answer: AnswerText | undefined;
  if (run.length > 0) {
    const md = runToMarkdown(run, reg);
    if (md.plain !== "") answer = md;
  }
  return { steps, answer, sources: reg.list, searchResults, template: template.join("\n\n") };
}

export function isRefusal(stopReason: string | undefined): boolean {
  return stopReason === "refusal";
}

// Whether the answer has response text a reader can see.
export function hasVisibleText(model: AnswerModel): boolean {
  return model.answer !== undefined && model.answer.plain.trim() !== "";
}

// The template text drawn under the answer: for a refusal the template text
// or the refusal notice; otherwise the template text ("" for none).
export function templateShown(model: AnswerModel, stopReason: string | undefined): string {
  if (isRefusal(stopReason)) return model.template !== "" ? model.template : t("replyRefused");
  return model.template;
}

// The text that copy and read-aloud use: the answer's plain text and the
// template text, joined by an empty line.
export function visibleAnswerText(blocks: Block[], stopReason?: string): string {
  const model = buildAnswerModel(blocks, false);
  return [model.answer?.plain ?? "", templateShown(model, stopReason)].filter((s) => s !== "").join("\n\n");
}

export interface TitleText {
  key: MessageKey;
  params?: MessageParams;
}

// The title of the answer header, or undefined when the header has none.
export function headerTitle(
  model: AnswerModel,
  blocks: Block[],
  opts: { thinking: boolean; streaming: boolean },
): TitleText | undefined {
  if (!opts.thinking && !model.steps.some((s) => s.type === "thinking")) return undefined;
  if (hasVisibleText(model)) {
    let ms = 0;
    let known = true;
    for (const b of blocks) {
      if (b.type !== "thinking") continue;
      if (typeof b.elapsedSeconds === "number" && Number.isFinite(b.elapsedSeconds)) ms += b.elapsedSeconds * 1000;
      else known = false;
    }
    if (!known) return { key: "thinkingSwitch" };
    const n = Math.max(1, Math.round(ms / 1000));
    return n === 1 ? { key: "messageThinkDuration", params: { count: 1 } } : { key: "messageThinkDurationPlural", params: { count: n } };
  }
  if (!opts.streaming) return { key: "messageThinkStopped" };
  const step = model.steps[model.steps.length - 1];
  if (step?.type === "search" && step.status === "wip") {
    return { key: isImageKind(step.kind) ? "imageSearching" : "deepSearchSearching" };
  }
  if (step?.type === "open" && step.pages.some((p) => p.status === "wip")) return { key: "groupTitleToolOpen" };
  if (step?.type === "find" && step.patterns.some((p) => p.status === "wip")) return { key: "groupTitleToolOpen" };
  if (step?.type === "read_link" && step.links.some((p) => p.status === "wip")) return { key: "readingLink" };
  return { key: "messageThinking" };
}

// Whether the header is shown at all.
export function headerShown(model: AnswerModel, opts: { thinking: boolean; streaming: boolean; stopReason?: string }): boolean {
  if (isRefusal(opts.stopReason)) return false;
  return model.steps.length > 0 || (opts.thinking && opts.streaming);
}
