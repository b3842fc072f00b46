// Answer rendering benchmark for the web client.
//
//   node bench/web/render_bench.mjs [runs]
//
// 1. Bundle sizes: builds the client as shipped, and once more with the
//    answer-rendering components pulled into the main bundle (as the chat
//    view will), and prints the gzip size of each main bundle. It checks
//    that the math typesetter, the diagram renderer and the language
//    grammars stay in chunks of their own.
// 2. Render time: builds the standalone render page (app/web/render-demo)
//    in production mode, serves it, and times in headless Chromium the
//    drawing of an answer of about 20,000 characters with 50 citations,
//    10 code blocks and 5 formulas: the first synchronous render, and the
//    time until every formula is typeset and every code block highlighted.
//
// Uses the client's own node_modules; builds go to a temporary directory,
// never to app/web/dist.
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const webRoot = resolve(here, "../../app/web");
const require = createRequire(join(webRoot, "package.json"));
const vite = await import(pathToFileURL(require.resolve("vite")).href);
const { chromium } = require("playwright-core");

const runs = Number(process.argv[2] ?? 5);
const tmp = mkdtempSync(join(tmpdir(), "render-bench-"));
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

async function build(input, outDir) {
  await vite.build({
    root: webRoot,
    configFile: join(webRoot, "vite.config.ts"),
    logLevel: "error",
    build: { outDir, emptyOutDir: true, rolldownOptions: { input } },
  });
}

// The entry chunk of a built page: the module script its HTML loads.
function entryOf(outDir, html) {
  const src = readFileSync(join(outDir, html), "utf8").match(/<script type="module"[^>]*src="([^"]+)"/)[1];
  return join(outDir, src);
}

function chunks(outDir) {
  const dir = join(outDir, "static/js");
  return readdirSync(dir).map((f) => ({ name: f, bytes: readFileSync(join(dir, f)) }));
}

// ---- 1. bundle sizes ----
const entryDir = join(webRoot, "render-demo", ".bench-entry");
mkdirSync(entryDir, { recursive: true });
writeFileSync(
  join(entryDir, "index.html"),
  `<!doctype html><html><head><meta charset="utf-8"></head><body><div id="root"></div><script type="module" src="./entry.tsx"></script></body></html>`,
);
writeFileSync(
  join(entryDir, "entry.tsx"),
  `import "../../src/main.tsx";
import { AnswerView } from "../../src/render/answer_view";
import { SidePanel } from "../../src/render/side_panel";
import { QuestionView } from "../../src/render/question_files";
(window as unknown as { __render: unknown }).__render = { AnswerView, SidePanel, QuestionView };
`,
);
try {
  const shipped = join(tmp, "shipped");
  await build(join(webRoot, "index.html"), shipped);
  const withRender = join(tmp, "with-render");
  await build(join(entryDir, "index.html"), withRender);

  const mainShipped = readFileSync(entryOf(shipped, "index.html"));
  const mainWith = readFileSync(entryOf(withRender, "render-demo/.bench-entry/index.html"));
  console.log("main bundle (gzip)");
  console.log(`  as shipped now:                 ${kb(gzipSync(mainShipped).length)}  (raw ${kb(mainShipped.length)})`);
  console.log(`  with the answer view mounted:   ${kb(gzipSync(mainWith).length)}  (raw ${kb(mainWith.length)})`);

  const all = chunks(withRender);
  const text = mainWith.toString("utf8");
  const leaks = [
    ["math typesetter", /KaTeX parse error/],
    ["diagram renderer", /securityLevel[\s\S]{0,200}antiscript|mermaidAPI/],
    ["python grammar", /triple-quoted-string/],
  ].filter(([, re]) => re.test(text));
  const grammarChunks = all.filter((c) => /^prism-/.test(c.name));
  const katexChunks = all.filter((c) => /katex/i.test(c.name) || /KaTeX parse error/.test(c.bytes.toString("utf8")));
  const mermaidChunks = all.filter((c) => /mermaid/i.test(c.name));
  console.log("on-demand chunks");
  console.log(`  grammar chunks:  ${grammarChunks.length} (e.g. ${grammarChunks.slice(0, 3).map((c) => c.name).join(", ")})`);
  console.log(`  math chunks:     ${katexChunks.map((c) => `${c.name} ${kb(gzipSync(c.bytes).length)}`).join(", ")}`);
  console.log(`  diagram chunks:  ${mermaidChunks.length} named "mermaid*", ${all.length} chunks in all`);
  console.log(`  heavy code in the main bundle: ${leaks.length === 0 ? "none" : leaks.map(([n]) => n).join(", ")}`);
  if (leaks.length > 0) process.exitCode = 1;
} finally {
  rmSync(entryDir, { recursive: true, force: true });
}

// ---- 2. render time ----
const demoOut = join(tmp, "demo");
await build(join(webRoot, "render-demo/index.html"), demoOut);
const server = await vite.preview({
  root: webRoot,
  configFile: join(webRoot, "vite.config.ts"),
  logLevel: "error",
  build: { outDir: demoOut },
  preview: { host: "127.0.0.1", port: 0, strictPort: false },
});
const url = `${server.resolvedUrls.local[0].replace(/\/$/, "")}/render-demo/index.html?case=bench`;
const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
try {
  const samples = [];
  for (let i = 0; i < runs + 1; i++) {
    const page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
    await page.goto(url);
    await page.waitForFunction(() => window.__bench !== undefined, null, { timeout: 60_000 });
    const r = await page.evaluate(() => window.__bench);
    await page.close();
    if (i > 0) samples.push(r); // the first load warms the browser cache
  }
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`render of a ${samples[0].chars}-character answer (50 citations, 10 code blocks, 5 formulas), ${runs} runs`);
  console.log(`  first render (parse + draw):         median ${median(samples.map((s) => s.renderMs)).toFixed(1)} ms`);
  console.log(`  settled (math typeset, code lit):    median ${median(samples.map((s) => s.settledMs)).toFixed(1)} ms`);
} finally {
  await browser.close();
  server.httpServer.close();
  rmSync(tmp, { recursive: true, force: true });
}
