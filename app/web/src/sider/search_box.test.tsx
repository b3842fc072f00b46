// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./search_open", () => ({ openSearchHit: vi.fn(async () => {}) }));
vi.mock("../api/search", () => ({ search: vi.fn(() => new Promise(() => {})) }));

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { SearchHit } from "../api/search";
import { t, type MessageKey } from "../i18n";
import { resetSearch, useSearch, type SearchState } from "../stores/search";
import { useGlobalShortcuts } from "../ui/shortcuts";
import { SearchBox, SearchResults } from "./search_box";
import { opensSearch } from "./search_keys";
import { openSearchHit } from "./search_open";

const key = (k: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("keys that open the search box", () => {
  const el = (html: string) => {
    const box = document.createElement("div");
    box.innerHTML = html;
    return box.firstElementChild;
  };
  it.each([
    ["Ctrl+K", key("k", { ctrlKey: true }), null, true],
    ["⌘K", key("k", { metaKey: true }), null, true],
    ["Ctrl+K in a text area", key("K", { ctrlKey: true }), el("<textarea></textarea>"), true],
    ["Ctrl+Shift+K", key("k", { ctrlKey: true, shiftKey: true }), null, false],
    ["Ctrl+Alt+K", key("k", { ctrlKey: true, altKey: true }), null, false],
    ["/ on the page", key("/"), null, true],
    ["/ on a button", key("/"), el("<button></button>"), true],
    ["/ on a checkbox", key("/"), el('<input type="checkbox">'), true],
    ["/ in a text area", key("/"), el("<textarea></textarea>"), false],
    ["/ in a text field", key("/"), el('<input type="text">'), false],
    ["/ in a search field", key("/"), el('<input type="search">'), false],
    ["/ in an editable element", key("/"), el('<div contenteditable="true"></div>'), false],
    ["Ctrl+/", key("/", { ctrlKey: true }), null, false],
    ["k alone", key("k"), null, false],
  ])("%s", (_name, e, focused, want) => {
    if (focused) document.body.replaceChildren(focused);
    expect(opensSearch(e, focused)).toBe(want);
  });
});

function hit(sessionId: string, title: string, snippet: string, turnId?: string): SearchHit {
  return { sessionId, sessionTitle: title, turnId, where: turnId ? "answer" : "title", snippet, marks: [[0, 3]], createdAt: 1 };
}

function Page() {
  useGlobalShortcuts();
  return (
    <>
      <textarea aria-label="composer" />
      <SearchBox afterOpen={() => {}} />
      <SearchResults afterOpen={() => {}} />
    </>
  );
}

beforeEach(() => {
  resetSearch();
  vi.mocked(openSearchHit).mockClear();
});
afterEach(cleanup);

describe("search box keys", () => {
  it("opens by Ctrl+K and by / outside text fields, moves through the hits, opens one, and Escape clears and gives the focus back", () => {
    render(<Page />);
    const box = screen.getByRole("combobox", { name: t("searchLabel") });
    const composer = screen.getByLabelText("composer");

    composer.focus();
    fireEvent.keyDown(composer, { key: "/" });
    expect(document.activeElement).toBe(composer);
    fireEvent.keyDown(composer, { key: "k", ctrlKey: true });
    expect(document.activeElement).toBe(box);

    fireEvent.change(box, { target: { value: "cat" } });
    const results = [hit("A", "Pets", "cat one", "T1"), hit("B", "Zoo", "cat two", "T2"), hit("A", "Pets", "cat three", "T3")];
    act(() => useSearch.setState({ results, shownQuery: "cat", loading: false, selected: 0 }));
    // Grouped: Pets (one, three), then Zoo (two).
    const options = () => screen.getAllByRole("option");
    expect(options().map((o) => o.textContent)).toEqual(["Answercat one", "Answercat three", "Answercat two"]);
    expect(options()[0].querySelector("mark")?.textContent).toBe("cat");
    const selected = () => options().findIndex((o) => o.getAttribute("aria-selected") === "true");

    for (const [k, want] of [
      ["ArrowDown", 1],
      ["ArrowDown", 2],
      ["ArrowDown", 2],
      ["ArrowUp", 1],
    ] as const) {
      fireEvent.keyDown(box, { key: k });
      expect(selected()).toBe(want);
      expect(box.getAttribute("aria-activedescendant")).toBe(options()[want].id);
    }
    fireEvent.keyDown(box, { key: "Enter" });
    expect(openSearchHit).toHaveBeenLastCalledWith(results[2], "cat");

    fireEvent.click(options()[2]);
    expect(openSearchHit).toHaveBeenLastCalledWith(results[1], "cat");

    fireEvent.keyDown(box, { key: "Escape" });
    expect(useSearch.getState().query).toBe("");
    expect(screen.queryAllByRole("option")).toHaveLength(0);
    expect(document.activeElement).toBe(composer);

    // From the page itself, "/" opens it too.
    composer.blur();
    fireEvent.keyDown(document.body, { key: "/" });
    expect(document.activeElement).toBe(box);
  });

  it.each<[string, Partial<SearchState>, MessageKey]>([
    ["no hits", { shownQuery: "cat", results: [] }, "searchNoResults"],
    ["older history being indexed", { shownQuery: "cat", results: [hit("A", "Pets", "cat")], indexing: true }, "searchIndexing"],
    ["a failed request", { shownQuery: "cat", results: [], failed: true }, "searchFailed"],
  ])("says so for %s", (_name, state, text) => {
    render(<Page />);
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "cat" } });
    act(() => useSearch.setState({ ...state, loading: false }));
    expect(screen.getByText(t(text))).toBeTruthy();
  });
});
