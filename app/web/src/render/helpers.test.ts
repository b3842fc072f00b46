import { describe, expect, it } from "vitest";
import Prism from "./code/prism_core";
import { grammarLoaded, grammarName, loadGrammar } from "./code/grammars";
import { safeHref } from "./markdown/links";
import { formatSourceDate } from "./sources";
import { RefreshPacer } from "./markdown/pacer";
import { completeLines, escapeImageTags, stripExternalRefs } from "./mermaid/source";

describe("link targets", () => {
  it.each([
    ["https://a.com/x?y#z", "https://a.com/x?y#z"],
    ["HTTP://A.com", "http://a.com/"],
    ["example.com/path", "https://example.com/path"],
    ["mailto:me@example.com", "mailto:me@example.com"],
    ["#section", undefined],
    ["javascript:alert(1)", undefined],
    ["JaVaScRiPt:alert(1)", undefined],
    ["data:text/html,<script>", undefined],
    ["vbscript:x", undefined],
    ["file:///etc/passwd", undefined],
    ["", undefined],
    ["/relative/path", "https://relative/path"],
    ["localhost:8080/path", "https://localhost:8080/path"],
    ["example.com:8443", "https://example.com:8443/"],
    ["192.168.1.10:3000/?q=1", "https://192.168.1.10:3000/?q=1"],
  ])("%s", (url, want) => {
    expect(safeHref(url)).toBe(want);
  });
});

describe("source dates", () => {
  // West of UTC a date alone was read as midnight UTC and shown a day early.
  it("shows a date alone as that day in any time zone", () => {
    const tz = process.env.TZ;
    try {
      for (const zone of ["America/Los_Angeles", "UTC", "Asia/Shanghai"]) {
        process.env.TZ = zone;
        expect([formatSourceDate("2024-05-01"), formatSourceDate("2024-12-31")]).toEqual(["2024/05/01", "2024/12/31"]);
      }
      process.env.TZ = "America/Los_Angeles";
      expect(formatSourceDate("2024-05-01T12:00:00-07:00")).toBe("2024/05/01");
      expect(formatSourceDate("next week")).toBe("next week");
    } finally {
      if (tz === undefined) delete process.env.TZ;
      else process.env.TZ = tz;
    }
  });
});

describe("refresh pace", () => {
  it("waits twice the last refresh time, at most 2 s", () => {
    const p = new RefreshPacer();
    expect(p.wait(0)).toBe(0);
    p.record(100, 130); // took 30 ms
    expect([p.wait(130), p.wait(160), p.wait(190), p.wait(500)]).toEqual([60, 30, 0, 0]);
    p.record(1000, 3000); // took 2 s
    expect([p.wait(3000), p.wait(4500), p.wait(5000)]).toEqual([2000, 500, 0]);
  });
});

describe("diagram source", () => {
  it("escapes image tags only", () => {
    expect(escapeImageTags('A["<img src=x>"] --> B["<b>x</b>"] --> C[< IMAGE href=y>]')).toBe('A["&lt;img src=x>"] --> B["<b>x</b>"] --> C[&lt; IMAGE href=y>]');
  });
  it("drops the unfinished last line", () => {
    expect([completeLines("graph TD\nA-->B\nB--"), completeLines("graph TD"), completeLines("a\n")]).toEqual(["graph TD\nA-->B", "", "a"]);
  });
  it("strips outside references from the drawing", () => {
    const svg = `<svg><style>@import url(https://x.org/a.css); .a{fill:url(https://x.org/p.png)} .b{marker-end:url(#arrow)}</style><a href="https://x.org">l</a><use xlink:href='#m'/></svg>`;
    expect(stripExternalRefs(svg)).toBe(`<svg><style> .a{fill:none} .b{marker-end:url(#arrow)}</style><a>l</a><use xlink:href='#m'/></svg>`);
  });
});

describe("code grammars", () => {
  it.each([
    ["Python", "python"],
    ["py", "python"],
    ["c++", "cpp"],
    ["C#", "csharp"],
    ["vue", "markup"],
    ["zsh", "bash"],
    ["Dockerfile", "docker"],
    ["golang", "go"],
    ["tex", "latex"],
    ["mk", "makefile"],
    ["md", "markdown"],
    ["js {1,3}", "javascript"],
    ["brainfork", undefined],
    ["", undefined],
  ])("%s maps to %s", (info, want) => {
    expect(grammarName(info)).toBe(want);
  });
  it("loads a grammar after the ones it builds on", async () => {
    expect(grammarLoaded("cpp")).toBe(false);
    await loadGrammar("cpp");
    expect(grammarLoaded("c") && grammarLoaded("cpp")).toBe(true);
    const kinds = Prism.tokenize("int main() { return 0; }", Prism.languages.cpp)
      .filter((t) => typeof t !== "string")
      .map((t) => (t as Prism.Token).type);
    expect(kinds).toContain("keyword");
    await loadGrammar("php");
    expect(grammarLoaded("php")).toBe(true);
  });
});
