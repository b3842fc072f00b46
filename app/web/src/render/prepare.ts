// Work of drawing a finished answer that can be done ahead, while the page
// is idle: parsing its Markdown texts into the cache of parsed trees, the
// same entries its Markdown elements look up when the answer is drawn.
import type { Block } from "../api/types";
import { parseMarkdown, parseMarkdownCached } from "./markdown/parse";
import { buildAnswerModel } from "./view_model";

export function prepareAnswer(blocks: Block[]): void {
  const model = buildAnswerModel(blocks, false);
  const count = model.sources.length;
  for (const step of model.steps) {
    if (step.type === "text") parseMarkdownCached(step.markdown, true, count);
    else if (step.type === "thinking") {
      parseMarkdownCached(step.blocks.map((b) => (typeof b.thinking === "string" ? b.thinking : "")).join("\n\n"), false, 0);
    }
  }
  if (model.answer) parseMarkdownCached(model.answer.markdown, true, count);
}

// A short text with the usual kinds of Markdown, parsed once while the page
// waits for its first answers from the server: the parser's first run is
// several times slower than later ones, and would otherwise fall in the
// task that draws the opened conversation.
const WARM_UP = [
  "## Heading\n\nA paragraph with **bold**, *emphasis*, `code` and a [link](https://example.com).",
  "- one\n- two\n  1. nested\n\n> quoted",
  "| a | b |\n|---|---|\n| 1 | 2 |",
  "```python\nprint(1)\n```",
].join("\n\n");

export function warmUpMarkdown(): void {
  parseMarkdown(WARM_UP);
}
