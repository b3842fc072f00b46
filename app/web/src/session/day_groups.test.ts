import { describe, expect, it } from "vitest";
import { dayGroupOf, groupByDay, msUntilMidnight } from "./day_groups";

// Local times, so the test holds in any time zone.
const now = new Date(2025, 2, 15, 0, 30); // 15 March 2025, 00:30
const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h).getTime();

describe("day groups", () => {
  it.each([
    [at(2025, 3, 15, 0), "today"],
    [at(2025, 3, 16, 9), "today"], // the future counts as today
    [at(2025, 3, 14, 23), "yesterday"], // an hour ago, but yesterday
    [at(2025, 3, 13), "7days"],
    [at(2025, 3, 9), "7days"],
    [at(2025, 3, 8), "30days"],
    [at(2025, 2, 14), "30days"],
    [at(2025, 2, 13), "2025-02"],
    [at(2024, 12, 31), "2024-12"],
  ])("%d falls in %s", (t, id) => {
    expect(dayGroupOf(t, now).id).toBe(id);
  });

  it("labels relative groups by key and older ones by month", () => {
    expect(dayGroupOf(at(2025, 3, 15), now).label).toEqual({ key: "sessionHistoryTimelineLabelToday" });
    expect(dayGroupOf(at(2025, 3, 14), now).label).toEqual({ key: "sessionHistoryTimelineLabelYesterday" });
    expect(dayGroupOf(at(2025, 3, 10), now).label).toEqual({ key: "sessionHistoryTimelineLabel7days" });
    expect(dayGroupOf(at(2025, 3, 1), now).label).toEqual({ key: "sessionHistoryTimelineLabel30days" });
    expect(dayGroupOf(at(2023, 7, 4), now).label).toEqual({ month: "2023-07" });
  });

  it("groups a newest-first list in order", () => {
    const items = [at(2025, 3, 15), at(2025, 3, 15, 1), at(2025, 3, 14), at(2024, 11, 2), at(2024, 11, 1), at(2024, 10, 9)].map(
      (updatedAt, i) => ({ id: i, updatedAt }),
    );
    const groups = groupByDay(items, now);
    expect(groups.map((g) => [g.id, g.items.map((x) => x.id)])).toEqual([
      ["today", [0, 1]],
      ["yesterday", [2]],
      ["2024-11", [3, 4]],
      ["2024-10", [5]],
    ]);
  });

  it("moves a session to yesterday when the day changes", () => {
    const t = at(2025, 3, 15, 20);
    expect(dayGroupOf(t, new Date(2025, 2, 15, 23, 59)).id).toBe("today");
    expect(dayGroupOf(t, new Date(2025, 2, 16, 0, 0, 1)).id).toBe("yesterday");
  });

  it("waits until the next local midnight", () => {
    expect(msUntilMidnight(new Date(2025, 2, 15, 23, 0))).toBe(new Date(2025, 2, 16).getTime() - new Date(2025, 2, 15, 23).getTime());
    expect(msUntilMidnight(new Date(2025, 2, 15, 23, 59, 59, 999))).toBe(1000);
  });
});
