import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../api/search", () => ({ search: vi.fn() }));

import { ApiError, NetworkError } from "../api/request";
import { search, type SearchHit, type SearchPage } from "../api/search";
import {
  hitAt,
  loadMoreResults,
  moveSelection,
  resetSearch,
  searchGroups,
  searchIndexingProgress,
  setSearchQuery,
  SEARCH_DEBOUNCE_MS,
  useSearch,
} from "./search";

const searchMock = vi.mocked(search);

function hit(sessionId: string, snippet: string, over: Partial<SearchHit> = {}): SearchHit {
  return { sessionId, sessionTitle: `title ${sessionId}`, turnId: "T", where: "answer", snippet, marks: [], createdAt: 1, ...over };
}

function page(snippets: string[], over: Partial<SearchPage> = {}): SearchPage {
  return { results: snippets.map((s) => hit("S", s)), next: null, indexing: false, ...over };
}

// Requests the test answers by hand, in any order.
interface Pending {
  q: string;
  cursor?: string;
  resolve: (p: SearchPage) => void;
  reject: (e: unknown) => void;
}
let sent: Pending[] = [];

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

// Types `q` and lets the pause pass, so that its request is sent.
async function typeAndWait(q: string): Promise<Pending> {
  setSearchQuery(q);
  await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
  return sent[sent.length - 1];
}

const snippets = () => useSearch.getState().results.map((r) => r.snippet);

beforeEach(() => {
  vi.useFakeTimers();
  resetSearch();
  sent = [];
  searchMock.mockReset();
  searchMock.mockImplementation(
    (q, opts) =>
      new Promise<SearchPage>((resolve, reject) => {
        sent.push({ q, cursor: opts?.cursor, resolve, reject });
      }),
  );
});

afterEach(() => vi.useRealTimers());

describe("search store", () => {
  it("sends only the query typed last, once the pause after it has passed", async () => {
    for (const q of ["c", "ca", "cat"]) {
      setSearchQuery(q);
      await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS - 20);
    }
    expect(sent).toHaveLength(0);
    expect(useSearch.getState().loading).toBe(true);
    await vi.advanceTimersByTimeAsync(20);
    expect(sent.map((p) => p.q)).toEqual(["cat"]);
    sent[0].resolve(page(["a cat"]));
    await settle();
    expect(useSearch.getState()).toMatchObject({ shownQuery: "cat", loading: false, selected: 0 });
    expect(snippets()).toEqual(["a cat"]);

    // Spaces around the same words send nothing; a blank query clears.
    setSearchQuery(" cat ");
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    expect(sent).toHaveLength(1);
    setSearchQuery("   ");
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    expect(sent).toHaveLength(1);
    expect(useSearch.getState()).toMatchObject({ results: [], shownQuery: "", loading: false, selected: -1 });
  });

  it.each([
    ["the later answer first", [1, 0]],
    ["the earlier answer first", [0, 1]],
  ])("keeps the later query's hits whatever the order of the answers (%s)", async (_name, order) => {
    const reqs = [await typeAndWait("ca"), await typeAndWait("cat")];
    const pages = [page(["for ca"]), page(["for cat"])];
    for (const i of order) {
      reqs[i].resolve(pages[i]);
      await settle();
    }
    expect(useSearch.getState().shownQuery).toBe("cat");
    expect(snippets()).toEqual(["for cat"]);
  });

  it("drops an answer that lands while a newer query waits out its pause", async () => {
    const first = await typeAndWait("dog");
    setSearchQuery("dogs");
    first.resolve(page(["for dog"]));
    await settle();
    expect(useSearch.getState()).toMatchObject({ results: [], loading: true });
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    sent[1].resolve(page(["for dogs"]));
    await settle();
    expect(snippets()).toEqual(["for dogs"]);
  });

  it.each([
    ["a query the server finds blank", new ApiError("BAD_QUERY", "blank", 400), false],
    ["a server failure", new ApiError("INTERNAL", "boom", 500), true],
    ["no connection", new NetworkError(new TypeError("Failed to fetch")), true],
  ])("answers %s with no hits, and a later query recovers", async (_name, err, failed) => {
    (await typeAndWait("x")).resolve(page(["old"]));
    await settle();
    (await typeAndWait("xy")).reject(err);
    await settle();
    expect(useSearch.getState()).toMatchObject({ results: [], shownQuery: "xy", loading: false, failed, selected: -1 });
    (await typeAndWait("xyz")).resolve(page(["new"]));
    await settle();
    expect(useSearch.getState()).toMatchObject({ failed: false, shownQuery: "xyz" });
  });

  it("follows the indexing flag of answers and of the feed, and asks again when indexing ends", async () => {
    (await typeAndWait("fox")).resolve(page(["partial"], { indexing: true }));
    await settle();
    expect(useSearch.getState().indexing).toBe(true);

    searchIndexingProgress(40, 100);
    expect(useSearch.getState().indexing).toBe(true);
    expect(sent).toHaveLength(1);

    searchIndexingProgress(100, 100);
    expect(useSearch.getState().indexing).toBe(false);
    expect(sent.map((p) => p.q)).toEqual(["fox", "fox"]); // at once, no pause
    sent[1].resolve(page(["partial", "complete"]));
    await settle();
    expect(snippets()).toEqual(["partial", "complete"]);

    // Indexing that starts later shows without a query being asked again.
    searchIndexingProgress(0, 10);
    expect(useSearch.getState().indexing).toBe(true);
    expect(sent).toHaveLength(2);
  });

  it("appends the next page, unless the query changed meanwhile", async () => {
    (await typeAndWait("owl")).resolve(page(["one"], { next: "c1" }));
    await settle();
    void loadMoreResults();
    expect(sent[1]).toMatchObject({ q: "owl", cursor: "c1" });
    sent[1].resolve(page(["two"], { next: "c2" }));
    await settle();
    expect(snippets()).toEqual(["one", "two"]);
    expect(useSearch.getState().next).toBe("c2");

    void loadMoreResults();
    setSearchQuery("owls");
    sent[2].resolve(page(["three"]));
    await settle();
    expect(snippets()).toEqual(["one", "two"]);
  });
});

describe("display order and selection", () => {
  // Hits of sessions A, B, A, C, B as the server ranks them.
  const results = [hit("A", "a1"), hit("B", "b1"), hit("A", "a2"), hit("C", "c1"), hit("B", "b2")];

  it("groups hits by conversation in the order of each one's first hit", () => {
    const groups = searchGroups(results);
    expect(groups.map((g) => [g.sessionId, g.title, g.hits.map((h) => `${h.hit.snippet}@${h.index}`)])).toEqual([
      ["A", "title A", ["a1@0", "a2@1"]],
      ["B", "title B", ["b1@2", "b2@3"]],
      ["C", "title C", ["c1@4"]],
    ]);
    expect([0, 1, 2, 3, 4, 5, -1].map((i) => hitAt(results, i)?.snippet)).toEqual(["a1", "a2", "b1", "b2", "c1", undefined, undefined]);
  });

  it.each([
    [-1, 1, 0],
    [-1, -1, 4],
    [0, -1, 0],
    [3, 1, 4],
    [4, 1, 4],
    [2, -1, 1],
  ])("from %i, a move of %i selects %i", (from, delta, to) => {
    useSearch.setState({ results, selected: from });
    moveSelection(delta);
    expect(useSearch.getState().selected).toBe(to);
  });
});
