// Grouping of the session list by the local calendar day of `updatedAt`
// against today: today (and the future), yesterday, within 7 and within 30
// days, then by year and month ("YYYY-MM").

import type { MessageKey } from "../i18n";

export type DayGroupLabel =
  | { key: MessageKey } // one of the four relative groups
  | { month: string }; // "YYYY-MM"

export interface DayGroup<T> {
  id: string; // stable identity of the group ("today", "2024-03", ...)
  label: DayGroupLabel;
  items: T[];
}

function dayNumber(d: Date): number {
  // Local midnight in UTC milliseconds; Math.round absorbs DST hours.
  return Math.round(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000);
}

export function dayGroupOf(updatedAt: number, now: Date): { id: string; label: DayGroupLabel } {
  const d = new Date(updatedAt);
  const days = dayNumber(now) - dayNumber(d);
  if (days <= 0) return { id: "today", label: { key: "sessionHistoryTimelineLabelToday" } };
  if (days === 1) return { id: "yesterday", label: { key: "sessionHistoryTimelineLabelYesterday" } };
  if (days < 7) return { id: "7days", label: { key: "sessionHistoryTimelineLabel7days" } };
  if (days < 30) return { id: "30days", label: { key: "sessionHistoryTimelineLabel30days" } };
  const month = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`;
  return { id: month, label: { month } };
}

// Groups items (already sorted newest first) in their order.
export function groupByDay<T extends { updatedAt: number }>(items: T[], now: Date): DayGroup<T>[] {
  const out: DayGroup<T>[] = [];
  for (const it of items) {
    const g = dayGroupOf(it.updatedAt, now);
    const last = out[out.length - 1];
    if (last && last.id === g.id) last.items.push(it);
    else out.push({ ...g, items: [it] });
  }
  return out;
}

// Milliseconds until the next local midnight (at least 1 s).
export function msUntilMidnight(now: Date): number {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return Math.max(1000, next.getTime() - now.getTime());
}
