// Rules for attaching files to a draft: which extensions are accepted, how
// large a file may be, which files count as images, and how many files one
// draft may hold. Pure functions; the composer store turns refusals into
// toasts.
import type { MessageKey, MessageParams } from "../i18n";

export const MAX_FILES = 50;
export const MIB = 1024 * 1024;
export const SMALL_LIMIT = 32 * MIB; // 33,554,432 bytes
export const LARGE_LIMIT = 64 * MIB; // 67,108,864 bytes

// Extensions whose files may be as large as LARGE_LIMIT besides images.
const LARGE_DOCS = new Set(["pdf", "doc", "docx", "ppt", "pptx"]);

// Extensions that mark a file as an image when its media type does not.
const IMAGE_EXTS = new Set(["png", "jpg", "jpeg", "gif", "webp"]);

const DOCUMENTS = "pdf doc docx dot dotx docm odt ott rtf pages wps wpd epub mobi azw3 fb2 djvu xps oxps";
const SPREADSHEETS = "xls xlsx xlsm xlsb xlt xltx ods ots numbers csv tsv tab dif sylk slk";
const SLIDES = "ppt pptx pptm pps ppsx pot potx odp otp key";
const IMAGES = "png jpg jpeg gif webp bmp tif tiff ico heic heif avif svg";
const TEXT =
  "txt text md markdown mdown mkd mdx rst adoc asciidoc org textile wiki mediawiki creole pod rdoc " +
  "log out err nfo me readme changelog license authors todo srt vtt sub ass ssa lrc";
const DATA =
  "json jsonc json5 jsonl ndjson geojson topojson har webmanifest xml xsd xsl xslt dtd rss atom opml " +
  "plist kml gpx yaml yml toml ini cfg conf config cnf properties prop env dotenv editorconfig " +
  "gitignore gitattributes gitmodules dockerignore npmrc nvmrc yarnrc babelrc eslintrc prettierrc " +
  "stylelintrc browserslistrc htaccess reg inf desktop service socket timer mount rules lock sum mod " +
  "bib ris enw ics vcf vcard csl sql psql mysql pgsql ddl dml cypher cql sparql rq graphql gql " +
  "proto thrift avsc avdl capnp fbs idl odl wsdl raml openapi";
const MARKUP =
  "html htm xhtml shtml mhtml css scss sass less styl stylus pcss postcss vue svelte astro jsx tsx " +
  "ejs erb haml slim pug jade hbs handlebars mustache njk nunjucks jinja jinja2 j2 twig liquid tpl " +
  "tmpl gotmpl razor cshtml vbhtml aspx ascx asp jsp jspx gsp php phtml php3 php4 php5 phps blade " +
  "tex latex ltx sty cls bst dtx ins bbl texi texinfo man roff groff ms mm troff typ";
const CODE =
  "c h cc cpp cxx c++ hh hpp hxx h++ inl ipp tpp ixx cppm ino pde m mm " +
  "cs csx vb vbs bas frm fs fsi fsx fsscript " +
  "java kt kts scala sc sbt groovy gvy gradle clj cljs cljc edn " +
  "js mjs cjs ts mts cts coffee litcoffee ls elm purs res resi re rei " +
  "py pyw pyi pyx pxd ipynb rpy " +
  "rb rbw rake gemspec ru podspec " +
  "go rs zig odin v vv nim nims nimble d di cr jl " +
  "swift dart " +
  "lua luau moon fnl tcl tk exp " +
  "pl pm t pod6 raku rakumod p6 pm6 " +
  "sh bash zsh fish ksh csh tcsh ash dash command ps1 psm1 psd1 bat cmd nu xsh " +
  "r rmd rdata qmd sas stata do ado mata sps spss " +
  "hs lhs hsc cabal ml mli mll mly re ocaml sml sig fun elm erl hrl ex exs eex heex leex gleam " +
  "lisp lsp cl el scm ss rkt sld hy janet " +
  "f f77 f90 f95 f03 f08 for ftn cob cbl cpy ada adb ads pas pp dpr lpr dfm " +
  "asm s nasm inc a51 z80 ll bc wat wast " +
  "sol vy move cairo yul " +
  "v sv svh vhd vhdl tcl xdc ucf qsf sdc " +
  "mat wl nb maxima sage gp gap " +
  "hx hxml as mxml awk sed jq " +
  "cmake make mk mak makefile dockerfile containerfile vagrantfile jenkinsfile procfile justfile " +
  "bazel bzl build workspace gn gni ninja meson scons podfile gemfile rakefile brewfile cartfile " +
  "tf tfvars hcl nomad nix dhall jsonnet libsonnet cue pkl rego bicep " +
  "glsl vert frag geom tesc tese comp hlsl fx fxh cg shader metal wgsl cu cuh cl ispc " +
  "prisma smithy tla pla als lean agda idr v coq thy " +
  "applescript scpt ahk au3 vim vimrc nvim kak emacs " +
  "diff patch rej " +
  "http rest graphqls " +
  "pro pri qml qrc ui ts4 " +
  "abap apex cls trigger st gs gml pwn sp nut sqf " +
  "pig hql q kdb k apl bqn j " +
  "feature story robot " +
  "puml plantuml mmd mermaid dot gv drawio " +
  "lean4 wren pony ceylon chpl e io ooc red reds rebol boo";

export const SUPPORTED_EXTENSIONS: ReadonlySet<string> = new Set(
  [DOCUMENTS, SPREADSHEETS, SLIDES, IMAGES, TEXT, DATA, MARKUP, CODE].join(" ").split(/\s+/).filter(Boolean),
);

// The extension of a file name in lower case, without the dot: the text
// after the last "."; a name without a dot (or a leading-dot name like
// ".env") yields the whole name after the dot, or the name itself, so that
// "Makefile" and ".gitignore" are recognised as well.
export function extensionOf(name: string): string {
  const base = name.slice(name.lastIndexOf("/") + 1).toLowerCase();
  const dot = base.lastIndexOf(".");
  if (dot < 0) return base;
  return base.slice(dot + 1);
}

export function isImageFile(name: string, type: string): boolean {
  if (type.toLowerCase().startsWith("image/")) return true;
  return IMAGE_EXTS.has(extensionOf(name));
}

// The largest size accepted for this file, in bytes.
export function sizeLimit(name: string, type: string): number {
  if (isImageFile(name, type) || LARGE_DOCS.has(extensionOf(name))) return LARGE_LIMIT;
  return SMALL_LIMIT;
}

export interface Refusal {
  key: MessageKey;
  params?: MessageParams;
}

export interface FileLike {
  name: string;
  size: number;
  type: string;
}

// Why this one file cannot be attached, or null when it can.
export function checkFile(f: FileLike): Refusal | null {
  if (!SUPPORTED_EXTENSIONS.has(extensionOf(f.name))) return { key: "uploadUnsupportedFormat" };
  const limit = sizeLimit(f.name, f.type);
  if (f.size > limit) return { key: "uploadMaxMBSize", params: { size: limit / MIB } };
  return null;
}

// Splits a batch of files offered to a draft that already holds `held`
// files into the accepted ones (in order) and the refusals. A file is
// refused for its format or size on its own; when the rest would make the
// draft hold more than MAX_FILES, the whole batch is refused with
// uploadMaxFiles.
export function screenFiles<T extends FileLike>(held: number, files: readonly T[]): { accepted: T[]; refusals: Refusal[] } {
  const accepted: T[] = [];
  const refusals: Refusal[] = [];
  for (const f of files) {
    const r = checkFile(f);
    if (r) refusals.push(r);
    else accepted.push(f);
  }
  if (accepted.length > 0 && held + accepted.length > MAX_FILES) {
    return { accepted: [], refusals: [...refusals, { key: "uploadMaxFiles", params: { count: MAX_FILES } }] };
  }
  return { accepted, refusals };
}
