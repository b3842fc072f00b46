import type { Nodes } from "mdast";
import { describe, expect, it } from "vitest";
import { parseMarkdown } from "./parse";

// A one-line outline of a tree: node types with their content, text quoted.
function outline(n: Nodes): string {
  switch (n.type) {
    case "text":
      return JSON.stringify(n.value);
    case "citation":
      return `cite${n.index}`;
    case "inlineMath":
      return `$${n.value}$`;
    case "math":
      return `$$${n.value}$$`;
    case "inlineCode":
      return `\`${n.value}\``;
    case "code":
      return `code[${n.lang ?? ""}](${JSON.stringify(n.value)})`;
    case "html":
      return `html(${JSON.stringify(n.value)})`;
    case "link":
      return `link<${n.url}>(${n.children.map(outline).join(" ")})`;
    case "image":
      return `img<${n.url}>`;
    default:
      return "children" in n ? `${n.type}(${(n.children as Nodes[]).map(outline).join(" ")})` : n.type;
  }
}
const parse = (md: string, links = true) =>
  parseMarkdown(md, { links, hasSource: (i) => i >= 1 && i <= 3 })
    .children.map((c) => outline(c as Nodes))
    .join(" | ");

describe("markdown parsing", () => {
  it.each([
    ["citation marks become nodes; unknown numbers vanish", "A[citation:1][citation:9] b[citation:3].", 'paragraph("A" cite1 " b" cite3 ".")'],
    ["citations inside emphasis and lists", "- *x[citation:2]*", 'list(listItem(paragraph(emphasis("x" cite2))))'],
    ["a reference-style link keeps its source text", "[citation:1][r]\n\n[r]: https://a.com", 'paragraph("[citation:1][r]") | paragraph("[r]: https://a.com")'],
    ["footnotes stay as source text", "x[^1]\n\n[^1]: note", 'paragraph("x" "[^1]") | paragraph("[^1]: note")'],
    ["strikethrough keeps its tildes", "a ~~b~~ ~c~", 'paragraph("a " "~~" "b" "~~" " " "~" "c" "~")'],
    ["links stay when links are on", "[t](https://a.com) https://b.org", 'paragraph(link<https://a.com>("t") " " link<https://b.org>("https://b.org"))'],
    ["an image stays an image node (drawn as a link)", "![alt](https://a.com/i.png)", "paragraph(img<https://a.com/i.png>)"],
    ["indented text stays a paragraph", "para\n\n    indented code?", 'paragraph("para") | paragraph("indented code?")'],
    ["dollar math, single and double", "a $x^2$ b\n\n$$\n\\int f\n$$", 'paragraph("a " $x^2$ " b") | $$\\int f$$'],
    ["backslash inline math in both bracket kinds", "p \\(a+b\\) q \\[c\\] r", 'paragraph("p " $a+b$ " q " $c$ " r")'],
    ["backslash display math on its own lines", "\\[\nE = mc^2\n\\]\nafter", '$$E = mc^2$$ | paragraph("after")'],
    ["backslash display math on one line", "\\[ x \\]", "$$x$$"],
    ["an escaped backslash does not close inline math", "\\(a \\\\) b\\)", "paragraph($a \\\\) b$)"],
    ["an unclosed inline form stays text", "cost \\(5", 'paragraph("cost (5")'],
    ["display form with text after the close is inline", "\\[x\\] is y", 'paragraph($x$ " is y")'],
    ["display math inside a block quote", "> \\[\n> y\n> \\]", "blockquote($$y$$)"],
    ["task list and table", "- [x] done\n\n|a|b|\n|-|-|\n|1|", 'list(listItem(paragraph("done"))) | table(tableRow(tableCell("a") tableCell("b")) tableRow(tableCell("1")))'],
    ["raw html is an html node", "a <br> b <b>c</b>", 'paragraph("a " html("<br>") " b " html("<b>") "c" html("</b>"))'],
    ["fenced code keeps its info string", "```Python\nx = 1\n```", 'code[Python]("x = 1")'],
  ])("%s", (_name, md, want) => {
    expect(parse(md)).toBe(want);
  });

  it("drops links in thinking but keeps their content", () => {
    expect(parse("see [the *doc*](https://a.com) and https://b.org", false)).toBe('paragraph("see " "the " emphasis("doc") " and " "https://b.org")');
  });
});
