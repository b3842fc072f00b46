// Markdown to tree: CommonMark with the GFM extensions and math (dollar and
// backslash forms), indented code switched off, followed by the answer
// view's own rewrites of the tree:
//
//  - "[citation:N]" in plain text becomes a citation node for source N, or
//    disappears when there is no such source;
//  - with links off (thinking), a link is replaced by its content;
//  - strikethrough is not applied: its tildes stay as text around the content;
//  - references (footnote, image and link references) stay as their source
//    text, and footnote and link definitions become paragraphs of it.

import type { Node as UnistNode } from "unist";
import type { Nodes, Parent, Paragraph, PhrasingContent, Root, RootContent, Text } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { mathFromMarkdown } from "mdast-util-math";
import { gfm } from "micromark-extension-gfm";
import { math } from "micromark-extension-math";
import { backslashMath, backslashMathFromMarkdown } from "./backslash_math";

export interface Citation extends UnistNode {
  type: "citation";
  index: number;
}

declare module "mdast" {
  interface PhrasingContentMap {
    citation: Citation;
  }
  interface RootContentMap {
    citation: Citation;
  }
}

export interface ParseOptions {
  links?: boolean; // default true; false draws links as their content
  hasSource?: (index: number) => boolean; // which citation numbers are valid
}

const CITATION = /\[citation:(\d+)\]/g;

export function parseMarkdown(source: string, opts: ParseOptions = {}): Root {
  const tree = fromMarkdown(source, {
    extensions: [gfm(), math(), backslashMath, { disable: { null: ["codeIndented"] } }],
    mdastExtensions: [gfmFromMarkdown(), mathFromMarkdown(), backslashMathFromMarkdown],
  });
  markCitations(tree, opts.hasSource ?? (() => false));
  rewrite(tree, source, opts.links ?? true);
  return tree;
}

function isParent(n: Nodes): n is Parent & Nodes {
  return "children" in n && Array.isArray((n as Parent).children);
}

function splitCitations(node: Text, hasSource: (i: number) => boolean): PhrasingContent[] | undefined {
  if (!node.value.includes("[citation:")) return undefined;
  const out: PhrasingContent[] = [];
  let last = 0;
  for (const m of node.value.matchAll(CITATION)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ type: "text", value: node.value.slice(last, at) });
    const index = Number(m[1]);
    if (hasSource(index)) out.push({ type: "citation", index });
    last = at + m[0].length;
  }
  if (last === 0) return undefined;
  if (last < node.value.length) out.push({ type: "text", value: node.value.slice(last) });
  return out;
}

function markCitations(node: Nodes, hasSource: (i: number) => boolean): void {
  if (!isParent(node)) return;
  if (node.type === "linkReference" || node.type === "imageReference" || node.type === "definition") return;
  const next: Nodes[] = [];
  let changed = false;
  for (const child of node.children as Nodes[]) {
    if (child.type === "text") {
      const parts = splitCitations(child, hasSource);
      if (parts) {
        next.push(...parts);
        changed = true;
        continue;
      }
    }
    markCitations(child, hasSource);
    next.push(child);
  }
  if (changed) (node as Parent).children = next as RootContent[];
}

function sourceOf(n: Nodes, source: string): string {
  const s = n.position?.start.offset;
  const e = n.position?.end.offset;
  return s === undefined || e === undefined ? "" : source.slice(s, e);
}

// The tildes a strikethrough was written with ("~" or "~~").
function tildes(n: Nodes, source: string): string {
  const s = n.position?.start.offset;
  return s !== undefined && source.startsWith("~~", s) ? "~~" : "~";
}

function rewrite(node: Nodes, source: string, links: boolean): void {
  if (!isParent(node)) return;
  const next: Nodes[] = [];
  for (const child of node.children as Nodes[]) {
    switch (child.type) {
      case "link":
        rewrite(child, source, links);
        if (links) next.push(child);
        else next.push(...(child.children as Nodes[]));
        continue;
      case "delete": {
        rewrite(child, source, links);
        const t = tildes(child, source);
        next.push({ type: "text", value: t }, ...(child.children as Nodes[]), { type: "text", value: t });
        continue;
      }
      case "footnoteReference":
      case "imageReference":
      case "linkReference":
        next.push({ type: "text", value: sourceOf(child, source) });
        continue;
      case "footnoteDefinition":
      case "definition": {
        const para: Paragraph = { type: "paragraph", children: [{ type: "text", value: sourceOf(child, source) }] };
        next.push(para);
        continue;
      }
      default:
        rewrite(child, source, links);
        next.push(child);
    }
  }
  (node as Parent).children = next as RootContent[];
}

// Parsed trees of finished texts, by text and options, for the answers
// that are drawn again (a conversation opened again, a row drawn once more
// after a version switch). The least recently used go first.
const CACHE_MAX = 400;
const parsed = new Map<string, Root>();

// parseMarkdown through the cache; the tree is shared and must not be
// changed. Citation validity is given as the number of sources (1..count).
export function parseMarkdownCached(source: string, links: boolean, sourceCount: number): Root {
  const key = `${links ? 1 : 0}:${sourceCount}:${source}`;
  const hit = parsed.get(key);
  if (hit) {
    parsed.delete(key);
    parsed.set(key, hit);
    return hit;
  }
  const tree = parseMarkdown(source, { links, hasSource: (i) => i >= 1 && i <= sourceCount });
  parsed.set(key, tree);
  if (parsed.size > CACHE_MAX) parsed.delete(parsed.keys().next().value as string);
  return tree;
}
