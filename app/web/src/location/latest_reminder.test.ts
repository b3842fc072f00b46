import { describe, expect, it } from "vitest";
import { cityInProvince, PROVINCES } from "./china";
import { latestReminder, locationName } from "./latest_reminder";
import { isKnownRegion, regionName } from "./regions";

describe("locations", () => {
  it("files every city under the province with its first two digits", () => {
    const codes = new Set<string>();
    for (const p of PROVINCES) {
      expect(p.code).toMatch(/^\d{2}0000$/);
      for (const c of p.cities) {
        expect(c.code).toMatch(/^\d{6}$/);
        expect(c.code.slice(0, 2)).toBe(p.code.slice(0, 2));
        expect(codes.has(c.code), c.code).toBe(false);
        codes.add(c.code);
        expect(c.zh && c.en).toBeTruthy();
      }
    }
    expect(PROVINCES).toHaveLength(34);
    expect(cityInProvince("440000", "440300")).toBe(true);
    expect(cityInProvince("330000", "440300")).toBe(false);
    expect(isKnownRegion("CN") && isKnownRegion("US") && !isKnownRegion("ZZ")).toBe(true);
  });

  it.each([
    [{ region: "CN", province: "330000", city: "330100" }, "zh-CN", "杭州市"],
    [{ region: "CN", province: "330000" }, "zh-CN", "浙江省"],
    [{ region: "CN", province: "330000", city: "330100" }, "en-US", "China"],
    [{ region: "TW" }, "zh-CN", "中国台湾"],
    [{ region: "HK" }, "en-US", "Hong Kong, China"],
    [{ region: "MO" }, "en-US", "Macao, China"],
    [{ region: "JP" }, "en-US", "Japan"],
    [null, "zh-CN", ""],
  ] as const)("%j in %s is named %j", (loc, locale, want) => {
    expect(locationName(loc, locale)).toBe(want);
  });

  it("writes date, weekday, place, Web and the language", () => {
    const d = new Date(2025, 0, 6, 10); // a Monday
    expect(latestReminder(d, "en-US", { region: "US" })).toBe(`2025-01-06,Monday,${regionName("US", "en-US")},Web,English`);
    expect(latestReminder(d, "zh-CN", { region: "CN", province: "110000", city: "110100" })).toBe(
      "2025-01-06,星期一,北京市,Web,中文",
    );
    expect(latestReminder(d, "en-US", null)).toBe("2025-01-06,Monday,,Web,English");
    // Same day, same place: the same text.
    expect(latestReminder(new Date(2025, 0, 6, 23, 59), "en-US", null)).toBe(latestReminder(d, "en-US", null));
  });
});
