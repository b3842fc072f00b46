// Fragments of an exported message: their checks (a fragment that breaks
// them is dropped silently) and the answer blocks made from an assistant
// message's fragments.
import type { Block } from "../api/types";
import {
  has,
  isBool,
  isFiniteNum,
  isNat,
  isObj,
  isStr,
  isStrOrNull,
  isTimestamp,
  isTimestampOrNull,
  usableUrl,
  type Obj,
} from "./checks";

export interface FileRecord {
  id: string;
  file_name: string;
  file_size: number;
  export_path: string | null;
  is_image: boolean;
}

type Check = (v: unknown) => boolean;

const oneOf =
  (...values: string[]): Check =>
  (v) => isStr(v) && values.includes(v);
const arrayOf =
  (item: Check): Check =>
  (v) => Array.isArray(v) && v.every(item);
const orNull =
  (c: Check): Check =>
  (v) => v === null || c(v);

// Checks an object against required and optional keys (an optional key may
// be absent; a present key must pass its check).
function shape(req: Record<string, Check>, opt: Record<string, Check> = {}): Check {
  return (v) => {
    if (!isObj(v)) return false;
    for (const [k, c] of Object.entries(req)) if (!has(v, k) || !c(v[k])) return false;
    for (const [k, c] of Object.entries(opt)) if (has(v, k) && !c(v[k])) return false;
    return true;
  };
}

const STAGE = { stage_id: isNat, group_id: isNat };
const TOOL_STATUS = oneOf("WIP", "FINISHED", "FAILED");
const STYLE = oneOf("INFO", "WARNING", "CAUTION");

const searchResult = shape(
  { url: isStr, title: isStr, snippet: isStr, published_at: isTimestampOrNull, site_name: isStrOrNull },
  { site_icon: isStrOrNull },
);

export const isFileRecord = shape({
  id: isStr,
  file_name: isStr,
  file_size: isNat,
  token_usage: orNull(isNat),
  inserted_at: isTimestamp,
  export_path: isStrOrNull,
  is_image: isBool,
  width: orNull(isNat),
  height: orNull(isNat),
}) as (v: unknown) => v is FileRecord;

const FRAGMENT: Record<string, Check> = {
  REQUEST: shape({ content: isStr }),
  RESPONSE: shape({ content: isStr }),
  TEMPLATE_RESPONSE: shape({ content: isStr }),
  THINK: shape({ content: isStr, elapsed_secs: orNull(isFiniteNum) }),
  TIP: shape({ content: isStr, style: STYLE }),
  CONTENT_RISK: shape({ content: isStr, style: STYLE }),
  PARTIAL_FILE_READ: shape({ ratio: (v) => isFiniteNum(v) && v >= 0 && v <= 100 }),
  TOOL_SEARCH: shape({ queries: arrayOf(isStr), results: arrayOf(searchResult) }, { status: TOOL_STATUS, ...STAGE }),
  TOOL_OPEN: shape(
    { status: TOOL_STATUS, url: isStrOrNull, title: isStrOrNull, published_at: isTimestampOrNull },
    { snippet: isStrOrNull, site_name: isStrOrNull, ...STAGE },
  ),
  TOOL_FIND: shape({ status: oneOf("WIP", "FINISHED", "NO_RESULT", "FAILED") }, { pattern: isStr, ...STAGE }),
  READ_LINK: shape({ results: arrayOf(shape({ signature: isStr }, { url: isStr, title: isStrOrNull })) }),
  FILE: shape({ files: arrayOf(isFileRecord) }),
  TOOL_IMAGE_SEARCH: shape(
    {
      status: TOOL_STATUS,
      results: arrayOf(
        shape({ title: isStr, source_page_url: isStr, snippet: isStr, site_name: isStrOrNull, published_at: isTimestampOrNull }),
      ),
    },
    { image_indexes: arrayOf(isNat), ...STAGE },
  ),
};

// A fragment kept for conversion: its position in the message's list and
// the fragment itself. Fragments of unknown kinds or with bad members are
// left out.
export interface Fragment {
  pos: number;
  f: Obj & { type: string };
}

export function validFragments(list: unknown[]): Fragment[] {
  const out: Fragment[] = [];
  list.forEach((f, pos) => {
    if (!isObj(f) || !isStr(f.type)) return;
    const check = FRAGMENT[f.type];
    if (check && check(f)) out.push({ pos, f: f as Obj & { type: string } });
  });
  return out;
}

type Kind = "search" | "deep_search" | "read_link";

function toolUse(id: string, kind: Kind, input: Obj): Block {
  return {
    type: "server_tool_use",
    id,
    name: kind === "read_link" ? "vantrel_read_url" : "vantrel_web_search",
    input,
    kind,
    caller: { type: "direct" },
  };
}

function page(url: string, title: string | null, publishedAt: unknown): Obj {
  return {
    type: "web_fetch_result",
    url,
    content: { type: "document", source: { type: "text", media_type: "text/plain", data: "" }, title },
    published_at: publishedAt,
  };
}

const FETCH_ERROR = { type: "web_fetch_tool_result_error", error_code: "unavailable" };

function fetchResult(id: string, content: Obj): Block {
  return { type: "web_fetch_tool_result", tool_use_id: id, kind: "deep_search", content };
}

// The blocks of an assistant message, fragment by fragment. `filtered`
// (a reply stopped by the content filter) keeps only tool blocks and
// template texts.
export function answerBlocks(messageId: string, frags: Fragment[], filtered: boolean): Block[] {
  const kind: Kind = frags.some(({ f }) => f.type === "TOOL_OPEN" || f.type === "TOOL_FIND") ? "deep_search" : "search";
  const blocks: Block[] = [];
  for (const { pos, f } of frags) {
    const id = `history-${messageId}-${pos}`;
    switch (f.type) {
      case "RESPONSE":
        blocks.push({ type: "text", text: f.content as string });
        break;
      case "TEMPLATE_RESPONSE":
        blocks.push({ type: "text", text: f.content as string, isTemplate: true });
        break;
      case "THINK": {
        const b: Block = { type: "thinking", thinking: f.content as string };
        if (f.elapsed_secs !== null) b.elapsedSeconds = f.elapsed_secs;
        blocks.push(b);
        break;
      }
      case "TOOL_SEARCH": {
        const queries = f.queries as string[];
        blocks.push(toolUse(id, kind, { action: "search", query: queries[0] ?? "", queries }));
        if (f.status === "WIP") break;
        const content =
          f.status === "FAILED"
            ? [{ type: "web_search_tool_result_error", error_code: "unavailable" }]
            : (f.results as Obj[])
                .filter((r) => usableUrl(r.url))
                .map((r) => ({
                  type: "web_search_result",
                  url: r.url,
                  title: r.title,
                  snippet: r.snippet,
                  site_icon: usableUrl(r.site_icon) ? r.site_icon : null,
                  site_name: r.site_name,
                  page_age: r.published_at,
                  encrypted_content: "",
                }));
        blocks.push({ type: "web_search_tool_result", tool_use_id: id, kind, content });
        break;
      }
      case "TOOL_OPEN": {
        if (!usableUrl(f.url)) break;
        blocks.push(toolUse(id, "deep_search", { action: "open_page", url: f.url }));
        if (f.status === "WIP") break;
        blocks.push(fetchResult(id, f.status === "FINISHED" ? page(f.url, f.title as string | null, f.published_at) : FETCH_ERROR));
        break;
      }
      case "TOOL_FIND": {
        blocks.push(toolUse(id, "deep_search", { action: "find_in_page", url: "", pattern: (f.pattern as string | undefined) ?? "" }));
        if (f.status === "WIP") break;
        blocks.push(fetchResult(id, f.status === "FINISHED" ? page("", null, null) : FETCH_ERROR));
        break;
      }
      case "READ_LINK":
        (f.results as Obj[]).forEach((r, q) => {
          const url = usableUrl(r.url) ? r.url : "";
          const sig = r.signature as string;
          if (url === "" && sig.trim() === "") return;
          const rid = `${id}-${q}`;
          blocks.push(toolUse(rid, "read_link", { action: "read_link", url }));
          blocks.push({
            type: "web_fetch_tool_result",
            tool_use_id: rid,
            kind: "read_link",
            content: page(url, (r.title as string | null | undefined) ?? null, null),
            signature: sig,
          });
        });
        break;
    }
  }
  if (!filtered) return blocks;
  return blocks.filter((b) => (b.type === "text" ? b.isTemplate === true : b.type !== "thinking"));
}
