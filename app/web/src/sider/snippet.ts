// A hit's snippet cut into plain and matched parts for drawing. The marks
// are [start, end) offsets in UTF-16 code units, the JS string's own
// indexes, so they slice the snippet directly (a character outside the
// Basic Multilingual Plane counts two). Marks out of range are clipped,
// empty ones dropped, overlapping or touching ones joined.

export interface SnippetPart {
  text: string;
  hit: boolean;
}

export function snippetParts(snippet: string, marks: readonly (readonly [number, number])[]): SnippetPart[] {
  const n = snippet.length;
  const spans = marks
    .filter((m) => Array.isArray(m) && Number.isInteger(m[0]) && Number.isInteger(m[1]))
    .map(([a, b]) => [Math.max(0, Math.min(n, a)), Math.max(0, Math.min(n, b))] as const)
    .filter(([a, b]) => a < b)
    .sort((x, y) => x[0] - y[0]);
  const out: SnippetPart[] = [];
  let at = 0;
  for (const [a, b] of spans) {
    if (b <= at) continue;
    const from = Math.max(a, at);
    if (from > at) out.push({ text: snippet.slice(at, from), hit: false });
    const last = out[out.length - 1];
    if (last?.hit && from === at) last.text += snippet.slice(from, b);
    else out.push({ text: snippet.slice(from, b), hit: true });
    at = b;
  }
  if (at < n) out.push({ text: snippet.slice(at), hit: false });
  return out;
}
