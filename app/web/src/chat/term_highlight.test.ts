// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { queryTerms, termRanges } from "./term_highlight";

describe("queryTerms", () => {
  it.each([
    ["walrus", ["walrus"]],
    ["  Big   cat ", ["Big", "cat"]],
    ["cat CAT Cat dog", ["cat", "dog"]],
    ['"exact" ‘words’', ["exact", "words"]],
    ["搜索 对话", ["搜索", "对话"]],
    ['  " ', []],
  ])("%j gives %j", (q, want) => {
    expect(queryTerms(q)).toEqual(want);
  });
});

describe("termRanges", () => {
  function root(html: string): HTMLElement {
    const el = document.createElement("div");
    el.innerHTML = html;
    document.body.replaceChildren(el);
    return el;
  }

  it.each([
    ["case-insensitively", "<p>The Walrus and the walrus</p>", ["WALRUS"], ["Walrus", "walrus"]],
    ["across the nodes Markdown splits text into", "<p>a <strong>wal</strong>rus here</p>", ["walrus"], ["walrus"]],
    ["the longer of two overlapping words", "<p>walruses</p>", ["walrus", "walruses"], ["walruses"]],
    ["after characters outside the BMP", "<p>😀😀 cat</p>", ["cat"], ["cat"]],
    ["words with regex characters", "<p>costs $5 (a+b)</p>", ["$5", "(a+b)"], ["$5", "(a+b)"]],
    ["not in buttons or the version switcher", "<p>cat</p><div data-version-switcher>cat</div><button>cat</button>", ["cat"], ["cat"]],
    ["nothing for no words", "<p>cat</p>", [], []],
  ])("finds words %s", (_name, html, terms, want) => {
    const ranges = termRanges(root(html), terms);
    expect(ranges.map((r) => r.toString())).toEqual(want);
  });

  it("puts each range on the matched text", () => {
    const el = root("<p>x 😀 <em>Cat</em>s</p>");
    const [r] = termRanges(el, ["cats"]);
    expect(r.startContainer.textContent).toBe("Cat");
    expect(r.startOffset).toBe(0);
    expect(r.endContainer.textContent).toBe("s");
    expect(r.endOffset).toBe(1);
  });
});
