// The diagram renderer, loaded on first use. Renderings run one at a time
// (the renderer keeps global state); each is initialised for the page's
// light or dark theme, with strict security and no automatic start.
import { escapeImageTags, stripExternalRefs } from "./source";

type MermaidModule = typeof import("mermaid");

let loading: Promise<MermaidModule> | null = null;
let theme: string | null = null;
let queue: Promise<unknown> = Promise.resolve();
let seq = 0;

function loadMermaid(): Promise<MermaidModule> {
  loading ??= import("mermaid").catch((e: unknown) => {
    loading = null;
    throw e;
  });
  return loading;
}

// Renders diagram code to SVG markup; rejects when the code does not parse.
export function renderDiagram(code: string, dark: boolean): Promise<string> {
  const run = queue.then(async () => {
    const mermaid = (await loadMermaid()).default;
    const want = dark ? "dark" : "default";
    if (theme !== want) {
      mermaid.initialize({
        startOnLoad: false,
        securityLevel: "strict",
        theme: want,
        suppressErrorRendering: true,
        // Directives in a diagram may not change these.
        secure: ["secure", "securityLevel", "startOnLoad", "maxTextSize", "suppressErrorRendering", "maxEdges", "theme", "themeCSS", "themeVariables", "fontFamily", "altFontFamily", "htmlLabels"],
      });
      theme = want;
    }
    const id = `rd-mermaid-${++seq}`;
    try {
      const { svg } = await mermaid.render(id, escapeImageTags(code));
      return stripExternalRefs(svg);
    } finally {
      document.getElementById(id)?.remove();
      document.getElementById(`d${id}`)?.remove();
    }
  });
  queue = run.catch(() => undefined);
  return run;
}
