// The search box at the top of the session list and the hits listed in
// place of the list while a query is typed: grouped by conversation (its
// title as the heading), the matched words of each snippet marked. The box
// keeps the focus while the arrow keys move the selection through the hits;
// Enter or a click opens one; Escape clears the query and gives the focus
// back to where it was.
import { useEffect, useMemo, useRef } from "react";
import type { SearchWhere } from "../api/search";
import { t, type MessageKey } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { clearSearch, hitAt, loadMoreResults, moveSelection, searchGroups, setSearchQuery, setSelected, useSearch } from "../stores/search";
import { IconClose, IconSearch } from "../ui/icons";
import { openSearchHit } from "./search_open";
import { snippetParts } from "./snippet";

const RESULTS_ID = "search-results";
const hitId = (index: number) => `search-hit-${index}`;

const WHERE_KEYS: Record<SearchWhere, MessageKey> = {
  title: "searchWhereTitle",
  question: "searchWhereQuestion",
  answer: "searchWhereAnswer",
  attachment: "searchWhereAttachment",
};

// Opens the selected hit; `afterOpen` runs at once (it closes the drawer
// on narrow screens, as opening a session from the list does).
function openSelected(afterOpen: () => void): void {
  const s = useSearch.getState();
  const hit = hitAt(s.results, s.selected);
  if (!hit) return;
  afterOpen();
  void openSearchHit(hit, s.shownQuery);
}

// The element to give the focus back to when the box lets it go: the one
// that had it before, else the composer's text field.
function returnFocus(before: Element | null, box: HTMLElement): void {
  if (before instanceof HTMLElement && before.isConnected && !box.closest(".sider")?.contains(before)) {
    before.focus();
    return;
  }
  const composer = document.querySelector<HTMLElement>(".chat-bottom textarea, .chat-new textarea");
  if (composer) composer.focus();
  else box.blur();
}

export function SearchBox({ afterOpen }: { afterOpen: () => void }) {
  useLocale();
  const query = useSearch((s) => s.query);
  const focusSeq = useSearch((s) => s.focusSeq);
  const selected = useSearch((s) => s.selected);
  const open = useSearch((s) => s.query.trim() !== "");
  const input = useRef<HTMLInputElement>(null);
  const before = useRef<Element | null>(null);

  useEffect(() => {
    if (focusSeq === 0) return;
    const el = input.current;
    if (!el) return;
    if (document.activeElement !== el) before.current = document.activeElement;
    el.focus();
    el.select();
  }, [focusSeq]);

  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    switch (e.key) {
      case "ArrowDown":
      case "ArrowUp":
        e.preventDefault();
        moveSelection(e.key === "ArrowDown" ? 1 : -1);
        return;
      case "Enter":
        e.preventDefault();
        openSelected(afterOpen);
        return;
      case "Escape":
        e.preventDefault();
        clearSearch();
        returnFocus(before.current, e.currentTarget);
        return;
    }
  };

  const label = t("searchLabel");
  return (
    <div className="search-box">
      <IconSearch size={16} className="search-box-icon" />
      <input
        ref={input}
        type="search"
        className="search-input"
        role="combobox"
        aria-label={label}
        aria-expanded={open}
        aria-controls={RESULTS_ID}
        aria-autocomplete="list"
        aria-activedescendant={open && selected >= 0 ? hitId(selected) : undefined}
        placeholder={t("searchPlaceholder")}
        title={`${label} (${shortcutLabel()})`}
        value={query}
        autoComplete="off"
        spellCheck={false}
        enterKeyHint="search"
        onFocus={(e) => {
          if (e.relatedTarget) before.current = e.relatedTarget;
        }}
        onChange={(e) => setSearchQuery(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {query !== "" && (
        <button
          type="button"
          className="icon-btn icon-btn-sm search-clear"
          aria-label={t("searchClear")}
          title={t("searchClear")}
          onClick={() => {
            clearSearch();
            input.current?.focus();
          }}
        >
          <IconClose size={14} />
        </button>
      )}
    </div>
  );
}

function shortcutLabel(): string {
  const apple = /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
  return apple ? "⌘K" : "Ctrl+K";
}

export function SearchResults({ afterOpen }: { afterOpen: () => void }) {
  useLocale();
  const query = useSearch((s) => s.query.trim());
  const results = useSearch((s) => s.results);
  const shownQuery = useSearch((s) => s.shownQuery);
  const selected = useSearch((s) => s.selected);
  const loading = useSearch((s) => s.loading);
  const loadingMore = useSearch((s) => s.loadingMore);
  const failed = useSearch((s) => s.failed);
  const indexing = useSearch((s) => s.indexing);
  const next = useSearch((s) => s.next);
  const groups = useMemo(() => searchGroups(results), [results]);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    list.current?.querySelector(`#${hitId(selected)}`)?.scrollIntoView?.({ block: "nearest" });
  }, [selected, results]);

  const current = shownQuery === query;
  return (
    <div
      ref={list}
      id={RESULTS_ID}
      className={"search-results" + (current ? "" : " search-results-stale")}
      role="listbox"
      aria-label={t("searchResultsTitle")}
      aria-busy={loading}
      data-query={shownQuery}
    >
      {indexing && <p className="search-note">{t("searchIndexing")}</p>}
      {failed && !loading && (
        <p className="search-note search-note-error" role="alert">
          {t("searchFailed")}
        </p>
      )}
      {loading && results.length === 0 && <p className="search-note">{t("searchSearching")}</p>}
      {current && !loading && !failed && results.length === 0 && <p className="search-empty">{t("searchNoResults")}</p>}
      {groups.map((g) => {
        const title = g.title.trim() || t("untitledChat");
        return (
          <section key={g.sessionId} className="search-group" role="group" aria-label={title}>
            <h3 className="search-group-title" title={title}>
              {title}
            </h3>
            {g.hits.map(({ hit, index }) => (
              <div
                key={index}
                id={hitId(index)}
                role="option"
                aria-selected={index === selected}
                className={"search-hit" + (index === selected ? " search-hit-selected" : "")}
                data-session-id={hit.sessionId}
                data-turn-id={hit.turnId}
                data-where={hit.where}
                onMouseDown={(e) => e.preventDefault() /* the box keeps the focus */}
                onClick={() => {
                  setSelected(index);
                  openSelected(afterOpen);
                }}
              >
                <span className="search-hit-where">{t(WHERE_KEYS[hit.where] ?? "searchWhereAnswer")}</span>
                <span className="search-hit-snippet">
                  {snippetParts(hit.snippet, hit.marks).map((p, k) => (p.hit ? <mark key={k}>{p.text}</mark> : p.text))}
                </span>
              </div>
            ))}
          </section>
        );
      })}
      {next !== null && current && (
        <button type="button" className="search-more" disabled={loadingMore} onClick={() => void loadMoreResults()}>
          {loadingMore ? t("searchSearching") : t("searchLoadMore")}
        </button>
      )}
    </div>
  );
}
