// Search store: the query typed in the session list's search box, the hits
// found for it, and what opening a hit asks of the chat view.
//
// A query is sent SEARCH_DEBOUNCE_MS after the last keystroke. Every change
// of the query numbers a new generation; an answer lands only while its
// generation is the latest, so the hits of an earlier query never replace
// those of a later one, however the answers are ordered (the request of a
// replaced query is also aborted). "Load more" appends the next page of
// the shown query under the same rule.
//
// Everything runs on the page's one thread.
import { create } from "zustand";
import { ApiError } from "../api/request";
import { search, type SearchHit, type SearchWhere } from "../api/search";
import { toastError } from "./toast";

// Short: hits should be drawn within 100 ms of the last keystroke, and a
// query is cheap for the server (the request of a replaced one is aborted).
export const SEARCH_DEBOUNCE_MS = 50;
export const SEARCH_PAGE_SIZE = 20;

// Asked of the chat view by opening a hit inside a turn: show that turn's
// question or answer and flash the searched words in it. `at` bounds how
// long the request waits for the turn to be shown (chat/jump_to_turn.ts).
export interface JumpRequest {
  sessionId: string;
  turnId: string;
  where: Exclude<SearchWhere, "title">;
  terms: string[];
  at: number;
}

export interface SearchState {
  query: string; // as typed
  results: SearchHit[]; // the hits of `shownQuery`, pages in order
  shownQuery: string; // the trimmed query `results` answer; "" for none
  next: string | null; // cursor of the page after `results`
  loading: boolean; // the typed query's answer is awaited (its pause included)
  loadingMore: boolean;
  failed: boolean; // the typed query's request failed
  indexing: boolean; // older history is still being indexed: hits may be missing
  selected: number; // position in display order (searchGroups), -1 for none
  focusSeq: number; // bumped to ask the search box to take the focus
  jump: JumpRequest | null;
}

const initial: SearchState = {
  query: "",
  results: [],
  shownQuery: "",
  next: null,
  loading: false,
  loadingMore: false,
  failed: false,
  indexing: false,
  selected: -1,
  focusSeq: 0,
  jump: null,
};

export const useSearch = create<SearchState>(() => ({ ...initial }));

let generation = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let inFlight: AbortController | null = null;

// Ends the pause and the request of the query being replaced.
function dropPending(): void {
  generation++;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  inFlight?.abort();
  inFlight = null;
}

export function setSearchQuery(query: string): void {
  const want = query.trim();
  const s = useSearch.getState();
  if (want === s.query.trim() && (s.loading || (want === s.shownQuery && !s.failed))) {
    // Only spaces around it changed: the answer awaited or shown stands.
    useSearch.setState({ query });
    return;
  }
  dropPending();
  if (want === "") {
    useSearch.setState({ query, results: [], shownQuery: "", next: null, loading: false, loadingMore: false, failed: false, selected: -1 });
    return;
  }
  useSearch.setState({ query, loading: true, failed: false });
  const mine = generation;
  timer = setTimeout(() => {
    timer = null;
    void run(want, mine);
  }, SEARCH_DEBOUNCE_MS);
}

export function clearSearch(): void {
  setSearchQuery("");
}

// Sends `want` now; its answer lands only while `mine` is the latest
// generation.
async function run(want: string, mine: number): Promise<void> {
  const ctl = new AbortController();
  inFlight = ctl;
  try {
    const page = await search(want, { limit: SEARCH_PAGE_SIZE, signal: ctl.signal });
    if (mine !== generation) return;
    useSearch.setState({
      results: page.results,
      shownQuery: want,
      next: page.next,
      indexing: page.indexing,
      loading: false,
      loadingMore: false,
      failed: false,
      selected: page.results.length > 0 ? 0 : -1,
    });
  } catch (e) {
    if (mine !== generation) return;
    // A query the server finds blank (only characters it ignores) has no
    // hits; any other failure is said in the list.
    const blank = e instanceof ApiError && e.code === "BAD_QUERY";
    useSearch.setState({ results: [], shownQuery: want, next: null, loading: false, loadingMore: false, failed: !blank, selected: -1 });
  } finally {
    if (inFlight === ctl) inFlight = null;
  }
}

// Appends the next page of the shown query (no-op without one, or while a
// query or page is awaited).
export async function loadMoreResults(): Promise<void> {
  const s = useSearch.getState();
  if (s.next === null || s.loading || s.loadingMore || s.shownQuery === "") return;
  const mine = generation;
  useSearch.setState({ loadingMore: true });
  try {
    const page = await search(s.shownQuery, { limit: SEARCH_PAGE_SIZE, cursor: s.next });
    if (mine !== generation) return;
    useSearch.setState((cur) => ({ results: [...cur.results, ...page.results], next: page.next, indexing: page.indexing, loadingMore: false }));
  } catch (e) {
    if (mine !== generation) return;
    useSearch.setState({ loadingMore: false });
    toastError(e);
  }
}

// The feed's "search_indexing" progress. When indexing ends while it had
// made the shown hits incomplete, the query is asked again at once.
export function searchIndexingProgress(done: number, total: number): void {
  const indexing = done < total;
  const s = useSearch.getState();
  const want = s.query.trim();
  const again = !indexing && s.indexing && want !== "" && want === s.shownQuery;
  useSearch.setState({ indexing });
  if (!again) return;
  dropPending();
  useSearch.setState({ loading: true });
  void run(want, generation);
}

// Moves the selection by `delta` within the hits shown, stopping at the
// ends.
export function moveSelection(delta: number): void {
  const { results, selected } = useSearch.getState();
  if (results.length === 0) return;
  const from = selected < 0 ? (delta > 0 ? -1 : results.length) : selected;
  useSearch.setState({ selected: Math.min(results.length - 1, Math.max(0, from + delta)) });
}

export function setSelected(index: number): void {
  useSearch.setState({ selected: index });
}

// Asks the search box to take the focus.
export function requestSearchFocus(): void {
  useSearch.setState((s) => ({ focusSeq: s.focusSeq + 1 }));
}

export function requestJump(jump: Omit<JumpRequest, "at"> | null): void {
  useSearch.setState({ jump: jump && { ...jump, at: Date.now() } });
}

// Takes `jump` for the chat view that will carry it out; false when it is
// no longer the request in force.
export function takeJump(jump: JumpRequest): boolean {
  if (useSearch.getState().jump !== jump) return false;
  useSearch.setState({ jump: null });
  return true;
}

// ---- display order ----

export interface SearchGroup {
  sessionId: string;
  title: string;
  hits: { hit: SearchHit; index: number }[]; // index: position in display order
}

const groupsCache = new WeakMap<SearchHit[], SearchGroup[]>();

// The hits grouped by conversation, groups in the order of their first hit
// and hits in the server's order within a group. The display order (and
// the selection) runs through the groups one after another. Memoised per
// result list.
export function searchGroups(results: SearchHit[]): SearchGroup[] {
  const hit = groupsCache.get(results);
  if (hit) return hit;
  const byId = new Map<string, SearchGroup>();
  const groups: SearchGroup[] = [];
  for (const r of results) {
    let g = byId.get(r.sessionId);
    if (!g) {
      g = { sessionId: r.sessionId, title: r.sessionTitle, hits: [] };
      byId.set(r.sessionId, g);
      groups.push(g);
    }
    g.hits.push({ hit: r, index: 0 });
  }
  let i = 0;
  for (const g of groups) for (const h of g.hits) h.index = i++;
  groupsCache.set(results, groups);
  return groups;
}

// The hit at `index` of the display order.
export function hitAt(results: SearchHit[], index: number): SearchHit | undefined {
  for (const g of searchGroups(results)) {
    if (index < g.hits.length) return index >= 0 ? g.hits[index].hit : undefined;
    index -= g.hits.length;
  }
  return undefined;
}

// For tests: back to the first state, with nothing pending.
export function resetSearch(): void {
  dropPending();
  generation = 0;
  useSearch.setState({ ...initial });
}
