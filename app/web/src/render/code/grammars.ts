// Highlighting grammars by info string. The highlighter's core (with markup,
// CSS, C-like and JavaScript) is part of the main bundle; every other grammar
// is its own chunk, loaded the first time a code block needs it, after the
// grammars it builds on.

import Prism from "./prism_core";

// Info strings that name a grammar by another name.
const ALIASES: Record<string, string> = {
  html: "markup",
  xml: "markup",
  svg: "markup",
  vue: "markup",
  xhtml: "markup",
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  console: "bash",
  "c++": "cpp",
  cc: "cpp",
  cplusplus: "cpp",
  hpp: "cpp",
  cs: "csharp",
  "c#": "csharp",
  dockerfile: "docker",
  golang: "go",
  tex: "latex",
  mk: "makefile",
  make: "makefile",
  md: "markdown",
  py: "python",
  python3: "python",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  node: "javascript",
  ts: "typescript",
  yml: "yaml",
  rs: "rust",
  kt: "kotlin",
  rb: "ruby",
  objc: "objectivec",
  "objective-c": "objectivec",
  hs: "haskell",
  ps1: "powershell",
  pwsh: "powershell",
  bat: "batch",
  cmd: "batch",
  proto: "protobuf",
  sol: "solidity",
  jl: "julia",
  pl: "perl",
  tf: "hcl",
  jsonc: "json",
  vb: "vbnet",
  postgres: "sql",
  mysql: "sql",
  plsql: "sql",
  ex: "elixir",
  exs: "elixir",
  erl: "erlang",
  clj: "clojure",
  "f#": "fsharp",
  fs: "fsharp",
  ml: "ocaml",
  patch: "diff",
  conf: "ini",
  cfg: "ini",
};

type Loader = () => Promise<unknown>;

// Grammars that ship in the core bundle.
const BUILT_IN = new Set(["markup", "css", "clike", "javascript"]);

// Grammar chunks with the grammars each one needs first.
const GRAMMARS: Record<string, { load: Loader; needs?: string[] }> = {
  typescript: { load: () => import("prismjs/components/prism-typescript.js"), needs: ["javascript"] },
  jsx: { load: () => import("prismjs/components/prism-jsx.js"), needs: ["markup", "javascript"] },
  tsx: { load: () => import("prismjs/components/prism-tsx.js"), needs: ["jsx", "typescript"] },
  python: { load: () => import("prismjs/components/prism-python.js") },
  bash: { load: () => import("prismjs/components/prism-bash.js") },
  json: { load: () => import("prismjs/components/prism-json.js") },
  c: { load: () => import("prismjs/components/prism-c.js"), needs: ["clike"] },
  cpp: { load: () => import("prismjs/components/prism-cpp.js"), needs: ["c"] },
  csharp: { load: () => import("prismjs/components/prism-csharp.js"), needs: ["clike"] },
  java: { load: () => import("prismjs/components/prism-java.js"), needs: ["clike"] },
  go: { load: () => import("prismjs/components/prism-go.js"), needs: ["clike"] },
  rust: { load: () => import("prismjs/components/prism-rust.js") },
  sql: { load: () => import("prismjs/components/prism-sql.js") },
  yaml: { load: () => import("prismjs/components/prism-yaml.js") },
  docker: { load: () => import("prismjs/components/prism-docker.js") },
  latex: { load: () => import("prismjs/components/prism-latex.js") },
  makefile: { load: () => import("prismjs/components/prism-makefile.js") },
  markdown: { load: () => import("prismjs/components/prism-markdown.js"), needs: ["markup"] },
  diff: { load: () => import("prismjs/components/prism-diff.js") },
  kotlin: { load: () => import("prismjs/components/prism-kotlin.js"), needs: ["clike"] },
  swift: { load: () => import("prismjs/components/prism-swift.js") },
  ruby: { load: () => import("prismjs/components/prism-ruby.js"), needs: ["clike"] },
  "markup-templating": { load: () => import("prismjs/components/prism-markup-templating.js"), needs: ["markup"] },
  php: { load: () => import("prismjs/components/prism-php.js"), needs: ["markup-templating"] },
  lua: { load: () => import("prismjs/components/prism-lua.js") },
  r: { load: () => import("prismjs/components/prism-r.js") },
  scala: { load: () => import("prismjs/components/prism-scala.js"), needs: ["java"] },
  toml: { load: () => import("prismjs/components/prism-toml.js") },
  ini: { load: () => import("prismjs/components/prism-ini.js") },
  powershell: { load: () => import("prismjs/components/prism-powershell.js") },
  objectivec: { load: () => import("prismjs/components/prism-objectivec.js"), needs: ["c"] },
  perl: { load: () => import("prismjs/components/prism-perl.js") },
  haskell: { load: () => import("prismjs/components/prism-haskell.js") },
  dart: { load: () => import("prismjs/components/prism-dart.js"), needs: ["clike"] },
  graphql: { load: () => import("prismjs/components/prism-graphql.js") },
  nginx: { load: () => import("prismjs/components/prism-nginx.js") },
  protobuf: { load: () => import("prismjs/components/prism-protobuf.js"), needs: ["clike"] },
  matlab: { load: () => import("prismjs/components/prism-matlab.js") },
  scss: { load: () => import("prismjs/components/prism-scss.js"), needs: ["css"] },
  less: { load: () => import("prismjs/components/prism-less.js"), needs: ["css"] },
  batch: { load: () => import("prismjs/components/prism-batch.js") },
  elixir: { load: () => import("prismjs/components/prism-elixir.js") },
  erlang: { load: () => import("prismjs/components/prism-erlang.js") },
  clojure: { load: () => import("prismjs/components/prism-clojure.js") },
  fsharp: { load: () => import("prismjs/components/prism-fsharp.js"), needs: ["clike"] },
  ocaml: { load: () => import("prismjs/components/prism-ocaml.js") },
  zig: { load: () => import("prismjs/components/prism-zig.js") },
  solidity: { load: () => import("prismjs/components/prism-solidity.js"), needs: ["clike"] },
  julia: { load: () => import("prismjs/components/prism-julia.js") },
  groovy: { load: () => import("prismjs/components/prism-groovy.js"), needs: ["clike"] },
  hcl: { load: () => import("prismjs/components/prism-hcl.js") },
  basic: { load: () => import("prismjs/components/prism-basic.js") },
  vbnet: { load: () => import("prismjs/components/prism-vbnet.js"), needs: ["basic"] },
  nasm: { load: () => import("prismjs/components/prism-nasm.js") },
  regex: { load: () => import("prismjs/components/prism-regex.js") },
  cmake: { load: () => import("prismjs/components/prism-cmake.js") },
  verilog: { load: () => import("prismjs/components/prism-verilog.js") },
  wasm: { load: () => import("prismjs/components/prism-wasm.js") },
};

// The grammar name for a fence's info string (its first word, any case), or
// undefined when no grammar covers it.
export function grammarName(info: string | null | undefined): string | undefined {
  const word = (info ?? "").trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  if (word === "") return undefined;
  const name = ALIASES[word] ?? word;
  return BUILT_IN.has(name) || name in GRAMMARS ? name : undefined;
}

const loading = new Map<string, Promise<void>>();

// Loads a grammar and what it needs; resolves once Prism.languages has it.
export function loadGrammar(name: string): Promise<void> {
  if (BUILT_IN.has(name) || Prism.languages[name]) return Promise.resolve();
  let p = loading.get(name);
  if (!p) {
    const entry = GRAMMARS[name];
    if (!entry) return Promise.reject(new Error(`no grammar ${name}`));
    p = Promise.all((entry.needs ?? []).map(loadGrammar))
      .then(() => entry.load())
      .then(() => undefined);
    p.catch(() => loading.delete(name));
    loading.set(name, p);
  }
  return p;
}

export function grammarLoaded(name: string): boolean {
  return Prism.languages[name] !== undefined;
}
