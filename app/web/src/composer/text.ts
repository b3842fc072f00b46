// Small pure helpers of the composer's text and labels.

// `text` with `insert` put in place of the selection [start, end); answers
// the new text and the caret after the insertion. Out-of-range positions
// are clamped; a missing selection appends.
export function insertAt(text: string, insert: string, start?: number | null, end?: number | null): { text: string; caret: number } {
  const s = Math.max(0, Math.min(text.length, start ?? text.length));
  const e = Math.max(s, Math.min(text.length, end ?? s));
  return { text: text.slice(0, s) + insert + text.slice(e), caret: s + insert.length };
}

// Seconds of a recording as "m:ss".
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
