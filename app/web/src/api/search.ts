// Search across every conversation: GET /api/search. A blank query is
// refused by the server (400 BAD_QUERY); callers do not send one.
import { request } from "./request";

// Where a hit was found: a session's title (no turn), a question's text, an
// answer's text, or the name of a file attached to a question.
export type SearchWhere = "title" | "question" | "answer" | "attachment";

export interface SearchHit {
  sessionId: string;
  sessionTitle: string;
  turnId?: string; // absent for a title hit
  where: SearchWhere;
  snippet: string; // a short excerpt around the hit
  // [start, end) of each matched part of `snippet`, in UTF-16 code units
  // (indexes of the JS string).
  marks: [number, number][];
  createdAt: number;
}

export interface SearchPage {
  results: SearchHit[];
  next: string | null; // cursor of the following page, null at the end
  indexing: boolean; // older history still being indexed: results may be incomplete
}

export const SEARCH_LIMIT_DEFAULT = 20;
export const SEARCH_LIMIT_MAX = 100;

export interface SearchOptions {
  limit?: number;
  cursor?: string;
  signal?: AbortSignal;
}

// One page of hits for `q`; members the server leaves out get their empty
// values.
export async function search(q: string, opts: SearchOptions = {}): Promise<SearchPage> {
  const params = new URLSearchParams({ q });
  if (opts.limit !== undefined) params.set("limit", String(Math.min(SEARCH_LIMIT_MAX, Math.max(1, Math.floor(opts.limit)))));
  if (opts.cursor) params.set("cursor", opts.cursor);
  const r = await request<Partial<SearchPage> | undefined>("GET", `/api/search?${params.toString()}`, { signal: opts.signal });
  return {
    results: Array.isArray(r?.results) ? r.results.map((h) => ({ ...h, marks: Array.isArray(h.marks) ? h.marks : [] })) : [],
    next: typeof r?.next === "string" && r.next !== "" ? r.next : null,
    indexing: r?.indexing === true,
  };
}
