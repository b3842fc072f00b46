// The latest-reminder text that the composer sends with every question
// (currentReminder, built on the location tables of src/location/).
import { afterEach, describe, expect, it } from "vitest";
import { latestReminder } from "../location/latest_reminder";
import type { StoredLocation } from "../stores/prefs";
import { usePrefs } from "../stores/prefs";
import { currentLatestReminder as currentReminder } from "../location/latest_reminder";

describe("latest reminder", () => {
  // 2025-03-03 is a Monday; 2024-12-31 a Tuesday; 2025-01-05 a Sunday.
  it.each<[string, Date, "zh-CN" | "en-US", StoredLocation | null, string]>([
    ["Chinese UI, city", new Date(2025, 2, 3, 9, 30), "zh-CN", { region: "CN", province: "440000", city: "440300" }, "2025-03-03,星期一,深圳市,Web,中文"],
    ["Chinese UI, province only", new Date(2025, 2, 3), "zh-CN", { region: "CN", province: "110000" }, "2025-03-03,星期一,北京市,Web,中文"],
    ["Chinese UI, unknown city falls back to the province", new Date(2025, 2, 3), "zh-CN", { region: "CN", province: "440000", city: "449900" }, "2025-03-03,星期一,广东省,Web,中文"],
    ["Chinese UI, unknown codes fall back to the region", new Date(2025, 2, 3), "zh-CN", { region: "CN", province: "990000" }, "2025-03-03,星期一,中国,Web,中文"],
    ["Chinese UI, region CN only", new Date(2025, 2, 3), "zh-CN", { region: "CN" }, "2025-03-03,星期一,中国,Web,中文"],
    ["Chinese UI, other region", new Date(2024, 11, 31, 23, 59), "zh-CN", { region: "JP" }, "2024-12-31,星期二,日本,Web,中文"],
    ["English UI, CN with a city names the region", new Date(2025, 0, 5), "en-US", { region: "CN", province: "440000", city: "440300" }, "2025-01-05,Sunday,China,Web,English"],
    ["English UI, own name for TW", new Date(2025, 0, 5), "en-US", { region: "TW" }, "2025-01-05,Sunday,Taiwan, China,Web,English"],
    ["Chinese UI, own name for HK", new Date(2025, 0, 5), "zh-CN", { region: "HK" }, "2025-01-05,星期日,中国香港,Web,中文"],
    ["English UI, own name for MO", new Date(2025, 0, 5), "en-US", { region: "MO" }, "2025-01-05,Sunday,Macao, China,Web,English"],
    ["no location", new Date(2025, 0, 5), "en-US", null, "2025-01-05,Sunday,,Web,English"],
    ["single-digit month and day are padded", new Date(2025, 8, 7, 0, 5), "en-US", { region: "US" }, "2025-09-07,Sunday,United States,Web,English"],
  ])("%s", (_name, now, locale, location, want) => {
    expect(latestReminder(now, locale, location)).toBe(want);
  });

  it("is the same for two questions on the same day from the same place", () => {
    const loc = { region: "CN", province: "440000", city: "440300" };
    const a = latestReminder(new Date(2025, 5, 1, 0, 0, 1), "zh-CN", loc);
    const b = latestReminder(new Date(2025, 5, 1, 23, 59, 59), "zh-CN", loc);
    expect(a).toBe(b);
    expect(latestReminder(new Date(2025, 5, 2, 0, 0, 0), "zh-CN", loc)).not.toBe(a);
  });

  describe("currentReminder", () => {
    const saved = usePrefs.getState();
    afterEach(() => usePrefs.setState({ locale: saved.locale, location: saved.location }));

    it("follows the current language and location", () => {
      const now = new Date(2025, 2, 3, 12);
      usePrefs.setState({ locale: "zh-CN", location: { region: "CN", province: "310000", city: "310100" } });
      expect(currentReminder(now)).toBe("2025-03-03,星期一,上海市,Web,中文");
      usePrefs.setState({ locale: "en-US", location: { region: "DE" } });
      expect(currentReminder(now)).toBe("2025-03-03,Monday,Germany,Web,English");
    });
  });
});
