// Flashing searched words in a drawn message: the words are found in the
// text of the message's element (across the text nodes Markdown splits it
// into) and shown through the browser's custom highlights
// (::highlight(search-hit) in app.css), which leave the elements React
// draws untouched. A highlight holds for a few seconds, paler for the last
// one, then goes. Browsers without custom highlights show none.

// The words of a query: split at white space, quotes around a word
// dropped, each word once (case-insensitively).
export function queryTerms(query: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const raw of query.split(/\s+/)) {
    const w = raw.replace(/^["'“”‘’]+|["'“”‘’]+$/g, "");
    const k = w.toLowerCase();
    if (w === "" || seen.has(k)) continue;
    seen.add(k);
    out.push(w);
  }
  return out;
}

// Text inside these is not part of the message (buttons, the version
// label, icons).
const SKIP = "button, svg, .msg-actions, [data-version-switcher], [aria-hidden='true']";

const MAX_RANGES = 200;

// The ranges of `root`'s text that match one of `terms`, case-insensitively,
// in document order (at most MAX_RANGES). A match may span text nodes.
export function termRanges(root: Element, terms: string[]): Range[] {
  const words = terms.filter((w) => w !== "").sort((a, b) => b.length - a.length);
  if (words.length === 0) return [];
  const doc = root.ownerDocument;
  const nodes: Text[] = [];
  const starts: number[] = [];
  let text = "";
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n.parentElement?.closest(SKIP) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    nodes.push(n as Text);
    starts.push(text.length);
    text += (n as Text).data;
  }
  // The "u" and "i" flags compare by case folding on the original string,
  // so match offsets are offsets of `text` (lower-casing first could change
  // lengths).
  const re = new RegExp(words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"), "giu");
  const out: Range[] = [];
  let k = 0; // the node holding the current match's start
  for (const m of text.matchAll(re)) {
    if (m[0] === "" || out.length >= MAX_RANGES) break;
    const start = m.index;
    const end = start + m[0].length;
    while (k + 1 < nodes.length && starts[k + 1] <= start) k++;
    let e = k;
    while (e + 1 < nodes.length && starts[e + 1] < end) e++;
    const r = doc.createRange();
    r.setStart(nodes[k], start - starts[k]);
    r.setEnd(nodes[e], end - starts[e]);
    out.push(r);
  }
  return out;
}

export const FLASH_NAME = "search-hit";
export const FLASH_FADING_NAME = "search-hit-fading";
export const FLASH_HOLD_MS = 3000;
export const FLASH_FADE_MS = 1000;

// Highlights `ranges` for FLASH_HOLD_MS, then paler for FLASH_FADE_MS;
// returns the function that removes it at once. A later flash replaces
// an earlier one.
export function flashRanges(ranges: Range[]): () => void {
  const registry = typeof CSS !== "undefined" ? CSS.highlights : undefined;
  if (!registry || typeof Highlight === "undefined" || ranges.length === 0) return () => {};
  const h = new Highlight(...ranges);
  registry.delete(FLASH_FADING_NAME);
  registry.set(FLASH_NAME, h);
  const fade = setTimeout(() => {
    if (registry.get(FLASH_NAME) !== h) return;
    registry.delete(FLASH_NAME);
    registry.set(FLASH_FADING_NAME, h);
  }, FLASH_HOLD_MS);
  const end = setTimeout(() => {
    if (registry.get(FLASH_FADING_NAME) === h) registry.delete(FLASH_FADING_NAME);
  }, FLASH_HOLD_MS + FLASH_FADE_MS);
  return () => {
    clearTimeout(fade);
    clearTimeout(end);
    if (registry.get(FLASH_NAME) === h) registry.delete(FLASH_NAME);
    if (registry.get(FLASH_FADING_NAME) === h) registry.delete(FLASH_FADING_NAME);
  };
}
