// Answer rendering in a real browser, without the program: a Vite server
// for the standalone render page (render-demo/), Chromium headless. Draws a
// rich answer in light and dark, saves screenshots to /tmp/shots/render/,
// and checks that math, code and diagrams are really drawn and that no
// answer content runs script or loads anything from another host.
import { mkdirSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, startPageServer, type PageServer } from "./harness";

const shots = "/tmp/shots/render";

let server: PageServer;
let browser: Browser;
let base = "";

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  server = await startPageServer();
  base = server.base;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the render page and records every request to another host and
// every dialog (a script from content would be likely to open one).
async function open(query: string): Promise<{ page: Page; foreign: string[]; dialogs: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  const foreign: string[] = [];
  const dialogs: string[] = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.protocol !== "data:" && u.hostname !== "127.0.0.1") foreign.push(r.url());
  });
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await page.goto(`${base}/render-demo/index.html?${query}`);
  return { page, foreign, dialogs };
}

describe("answer rendering", () => {
  for (const theme of ["light", "dark"] as const) {
    it(`draws a rich answer in the ${theme} theme`, async () => {
      const { page, foreign, dialogs } = await open(`case=rich&theme=${theme}`);
      // Formulas typeset, code highlighted, the diagram drawn.
      await page.waitForSelector(".rd-math-display .katex-display", { timeout: 30_000 });
      await page.waitForSelector(".rd-code pre.language-python .token.keyword", { timeout: 30_000 });
      await page.waitForFunction(() => document.querySelectorAll(".rd-mermaid-svg svg").length === 2, null, { timeout: 30_000 });

      const facts = await page.evaluate(() => {
        const q = (s: string) => document.querySelectorAll(s);
        const inAnswer = document.querySelector(".rd-answer")!;
        return {
          display: q(".rd-math-display .katex").length,
          inline: q(".rd-math-inline .katex").length,
          rawLeft: [...q(".rd-math-raw")].map((e) => e.textContent),
          chem: [...q(".rd-math-inline .katex-mathml annotation")].some((a) => a.textContent?.includes("\\ce{")),
          diagrams: q(".rd-mermaid-svg svg").length,
          diagramStates: q(".rd-mermaid-status").length,
          hostileLabel: [...q(".rd-mermaid-svg svg")][1]?.textContent ?? "",
          diagramText: document.querySelector(".rd-mermaid-svg svg")?.textContent ?? "",
          cites: [...q(".rd-body .rd-cite-chip")].map((e) => e.textContent),
          tableCells: q(".rd-table tbody tr:last-child td").length,
          title: document.querySelector(".rd-title")?.textContent,
          steps: q(".rd-step").length,
          scripts: [...q("script")].filter((s) => !(s as HTMLScriptElement).src).length + inAnswer.querySelectorAll("script").length,
          handlers: [...inAnswer.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length,
          images: [...q("img")].map((i) => (i as HTMLImageElement).src),
          anchors: [...inAnswer.querySelectorAll("a[href]")].map((a) => [a.getAttribute("href"), a.getAttribute("target"), a.getAttribute("rel")]),
          pwned: (window as unknown as { __pwned?: number }).__pwned,
          strike: document.querySelector(".rd-body li:nth-child(2)")?.textContent,
        };
      });
      expect(facts.display).toBe(2);
      expect(facts.inline).toBeGreaterThanOrEqual(3);
      expect(facts.chem).toBe(true);
      expect(facts.diagrams).toBe(2);
      expect(facts.diagramStates).toBe(0);
      // The picture tag in a label is shown as text, not loaded.
      expect(facts.hostileLabel).toContain("<img");
      expect(facts.diagramText).toContain("Light source");
      expect(facts.cites).toEqual(["1", "2", "3"]);
      expect(facts.tableCells).toBe(3);
      expect(facts.title).toContain("已思考（用时 4 秒）");
      expect(facts.steps).toBeGreaterThanOrEqual(5);
      expect(facts.scripts).toBe(0);
      expect(facts.handlers).toBe(0);
      expect(facts.images.every((src) => src.startsWith(base) || src.startsWith("data:"))).toBe(true);
      for (const [href, target, rel] of facts.anchors) {
        expect(href).toMatch(/^(https?:|mailto:)/);
        expect([target, rel]).toEqual(["_blank", "noopener noreferrer"]);
      }
      expect(facts.anchors.some(([h]) => h === "https://example.org/page")).toBe(true);
      expect(facts.strike).toContain("~~quantum field theory~~");
      expect(facts.pwned).toBeUndefined();

      // Hovering a citation shows its source card.
      await page.hover(".rd-body .rd-cite-chip >> nth=0");
      expect(await page.isVisible(".rd-body .rd-cite-card >> nth=0")).toBe(true);
      await page.screenshot({ path: `${shots}/rich-${theme}.png`, fullPage: true });

      // The search summary opens the side panel; the same click closes it.
      await page.click(".rd-summary");
      await page.waitForSelector(".rd-side .rd-card");
      expect(await page.locator(".rd-side .rd-card").count()).toBe(3);
      await page.screenshot({ path: `${shots}/panel-${theme}.png` });
      await page.click(".rd-summary");
      expect(await page.locator(".rd-side").count()).toBe(0);

      // The diagram's switch shows its code.
      await page.click(".rd-mermaid >> nth=0 >> text=代码");
      expect(await page.textContent(".rd-mermaid-code")).toContain("graph LR");

      expect(dialogs).toEqual([]);
      expect(foreign).toEqual([]);
      await page.close();
    });
  }

  it("draws a streaming diagram from its complete lines", async () => {
    const { page, foreign } = await open("case=stream-diagram&theme=light");
    await page.waitForSelector(".rd-mermaid-svg svg", { timeout: 30_000 });
    const text = await page.textContent(".rd-mermaid-svg svg");
    expect(text).toContain("Middle");
    expect(await page.textContent(".rd-mermaid-status")).toBe("图表绘制中…");
    await page.screenshot({ path: `${shots}/stream-diagram.png` });
    expect(foreign).toEqual([]);
    await page.close();
  });
});
