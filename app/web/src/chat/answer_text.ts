// The text of an answer that copy and read-aloud use, and whether the
// answer is a refusal. Local versions until the answer renderer's view
// model provides them (render/view_model.ts: visibleAnswerText, isRefusal).
import type { Block } from "../api/types";

function isTemplate(b: Block): boolean {
  return b.isTemplate === true;
}

// The answer's plain text and its template text, joined by an empty line.
export function answerCopyText(blocks: Block[]): string {
  const plain = blocks
    .filter((b) => b.type === "text" && !isTemplate(b))
    .map((b) => (typeof b.text === "string" ? b.text : ""))
    .join("");
  const template = blocks
    .filter((b) => b.type === "text" && isTemplate(b))
    .map((b) => (typeof b.text === "string" ? b.text : ""))
    .join("");
  return [plain, template].filter((s) => s.trim() !== "").join("\n\n");
}

export function answerIsRefusal(stopReason: string | undefined): boolean {
  return stopReason === "refusal";
}
