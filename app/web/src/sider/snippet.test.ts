import { describe, expect, it } from "vitest";
import { snippetParts } from "./snippet";

// Parts written as the page draws them: matched parts in brackets.
function drawn(snippet: string, marks: [number, number][]): string {
  return snippetParts(snippet, marks)
    .map((p) => (p.hit ? `[${p.text}]` : p.text))
    .join("");
}

describe("snippetParts", () => {
  it.each<[string, string, [number, number][], string]>([
    // "😀" is two UTF-16 code units: the marks count them both.
    ["a character outside the BMP before the hit", "😀 big cat", [[7, 10]], "😀 big [cat]"],
    ["several of them", "𝒜𝒝 cat 😀😀 cat", [[5, 8], [14, 17]], "𝒜𝒝 [cat] 😀😀 [cat]"],
    ["a hit that is a non-BMP character", "I 😀 you", [[2, 4]], "I [😀] you"],
    ["Chinese text", "如何搜索对话记录", [[2, 4]], "如何[搜索]对话记录"],
    ["marks out of order", "one two three", [[8, 13], [0, 3]], "[one] two [three]"],
    ["overlapping and touching marks joined", "abcdefgh", [[1, 4], [3, 6], [6, 7]], "a[bcdefg]h"],
    ["marks beyond the ends clipped", "edge", [[-3, 1], [3, 99]], "[e]dg[e]"],
    ["empty and reversed marks dropped", "plain", [[2, 2], [4, 1]], "plain"],
    ["no marks", "plain", [], "plain"],
  ])("%s", (_name, snippet, marks, want) => {
    expect(drawn(snippet, marks)).toBe(want);
    // Nothing of the snippet is lost or repeated.
    expect(snippetParts(snippet, marks).map((p) => p.text).join("")).toBe(snippet);
  });
});
