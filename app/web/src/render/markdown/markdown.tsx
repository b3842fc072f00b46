import { createContext, memo, useContext, useMemo, type ReactNode } from "react";
import type { Nodes, Parent, RootContent, TableCell } from "mdast";
import { CodeBlock } from "../code/code_block";
import { CitationChip } from "../citation";
import { MathView } from "../math/math_view";
import { MermaidBlock } from "../mermaid/mermaid_block";
import type { Source } from "../sources";
import { externalLink, safeHref } from "./links";
import { parseMarkdown, parseMarkdownCached } from "./parse";
import { usePrefs } from "../../stores/prefs";
import { usePacedText } from "./use_paced_text";

interface DrawContext {
  sources: Source[];
  live: boolean;
  inLink: boolean;
}
const Ctx = createContext<DrawContext>({ sources: [], live: false, inLink: false });

export interface MarkdownProps {
  text: string;
  sources?: Source[]; // for citation marks; index N is sources[N-1]
  links?: boolean; // false draws links as their text (thinking)
  live?: boolean; // the content is still streaming: refresh at a measured pace
  className?: string;
}

const NO_SOURCES: Source[] = [];

// Markdown of an answer, drawn as React elements from the syntax tree. Drawn
// again only when its props or the language change, and the element tree is
// built again only when the syntax tree or the language does (code and
// diagram blocks show catalogue texts).
export const Markdown = memo(function Markdown({ text, sources = NO_SOURCES, links = true, live = false, className }: MarkdownProps) {
  const shown = usePacedText(text, live);
  const count = sources.length;
  // Finished texts go through the cache of parsed trees; a streaming text
  // changes too often for it.
  const tree = useMemo(
    () => (live ? parseMarkdown(shown, { links, hasSource: (i) => i >= 1 && i <= count }) : parseMarkdownCached(shown, links, count)),
    [shown, links, count, live],
  );
  const ctx = useMemo(() => ({ sources, live, inLink: false }), [sources, live]);
  const locale = usePrefs((s) => s.locale);
  const drawn = useMemo(() => drawChildren(tree), [tree, locale]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className={className ? `rd-md ${className}` : "rd-md"}>
      <Ctx.Provider value={ctx}>{drawn}</Ctx.Provider>
    </div>
  );
});

function drawChildren(parent: Parent): ReactNode[] {
  return (parent.children as RootContent[]).map((c, i) => <Node key={i} node={c} />);
}

function plainText(n: Nodes): string {
  if ("value" in n && typeof n.value === "string") return n.value;
  if ("children" in n) return (n.children as Nodes[]).map(plainText).join("");
  return n.type === "citation" ? "x" : "";
}

const LONE_BREAK = /^<br\s*\/?>$/i;

function Node({ node }: { node: RootContent }): ReactNode {
  const ctx = useContext(Ctx);
  switch (node.type) {
    case "paragraph":
      return <p>{drawChildren(node)}</p>;
    case "heading": {
      if (plainText(node).trim() === "" && !node.children.some((c) => c.type === "inlineMath")) return null;
      const H = `h${node.depth}` as "h1";
      return <H>{drawChildren(node)}</H>;
    }
    case "blockquote":
      return <blockquote>{drawChildren(node)}</blockquote>;
    case "thematicBreak":
      return <hr />;
    case "list":
      return node.ordered ? <ol start={node.start ?? undefined}>{drawChildren(node)}</ol> : <ul>{drawChildren(node)}</ul>;
    case "listItem": {
      if (typeof node.checked !== "boolean") return <li>{drawChildren(node)}</li>;
      const mark = (node.checked ? "☑" : "□") + "  ";
      const [first, ...rest] = node.children;
      return (
        <li className="rd-task">
          {first?.type === "paragraph" ? (
            <p>
              {mark}
              {drawChildren(first)}
            </p>
          ) : (
            <>
              {mark}
              {first && <Node node={first} />}
            </>
          )}
          {rest.map((c, i) => (
            <Node key={i} node={c} />
          ))}
        </li>
      );
    }
    case "table": {
      const [head, ...rows] = node.children;
      const width = head?.children.length ?? 0;
      const align = (i: number) => node.align?.[i] ?? undefined;
      const cells = (cs: TableCell[], Tag: "th" | "td") => {
        const out = cs.map((c, i) => (
          <Tag key={i} style={align(i) ? { textAlign: align(i)! } : undefined}>
            {drawChildren(c)}
          </Tag>
        ));
        for (let i = cs.length; i < width; i++) out.push(<Tag key={i} />);
        return out;
      };
      return (
        <div className="rd-table">
          <table>
            {head && (
              <thead>
                <tr>{cells(head.children, "th")}</tr>
              </thead>
            )}
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>{cells(r.children, "td")}</tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    }
    case "code":
      if ((node.lang ?? "").toLowerCase() === "mermaid") return <MermaidBlock code={node.value} lang={node.lang ?? "mermaid"} live={ctx.live} />;
      return <CodeBlock code={node.value} lang={node.lang} />;
    case "math":
      return <MathView tex={node.value} display />;
    case "inlineMath":
      return <MathView tex={node.value} display={false} />;
    case "text":
      return node.value;
    case "emphasis":
      return <em>{drawChildren(node)}</em>;
    case "strong":
      return <strong>{drawChildren(node)}</strong>;
    case "inlineCode":
      return <code className="rd-inline-code">{node.value}</code>;
    case "break":
      return <br />;
    case "html":
      return LONE_BREAK.test(node.value.trim()) ? <br /> : node.value;
    case "link": {
      const href = ctx.inLink ? undefined : safeHref(node.url);
      if (!href) return <>{drawChildren(node)}</>;
      return (
        <a href={href} {...externalLink}>
          <Ctx.Provider value={{ ...ctx, inLink: true }}>{drawChildren(node)}</Ctx.Provider>
        </a>
      );
    }
    case "image": {
      const href = ctx.inLink ? undefined : safeHref(node.url);
      return href ? (
        <a href={href} {...externalLink}>
          {node.url}
        </a>
      ) : (
        node.url
      );
    }
    case "citation":
      return <CitationChip source={ctx.sources[node.index - 1]} index={node.index} linked={!ctx.inLink} />;
    default:
      // Other nodes are rewritten before drawing; anything left shows its text.
      return "children" in node ? <>{drawChildren(node as Parent)}</> : "value" in node ? String(node.value) : null;
  }
}
