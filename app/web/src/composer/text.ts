// Small pure helpers of the composer's text and labels.

// `text` with `insert` put in place of the selection [start, end); answers
// the new text and the caret after the insertion. Out-of-range positions
// are clamped; a missing selection appends.
export function insertAt(text: string, insert: string, start?: number | null, end?: number | null): { text: string; caret: number } {
  const s = Math.max(0, Math.min(text.length, start ?? text.length));
  const e = Math.max(s, Math.min(text.length, end ?? s));
  return { text: text.slice(0, s) + insert + text.slice(e), caret: s + insert.length };
}

// A size in bytes: below 1024 as "N B", else in KB, MB or GB (dividing by
// 1024 at each step, GB at most) with one decimal below 10, rounded above.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? (Math.round(v * 10) / 10).toFixed(1) : Math.round(v)} ${units[u]}`;
}

// Seconds of a recording as "m:ss".
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The extension shown on a file card, in capitals ("" without one).
export function extensionLabel(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : "";
}
