// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  parseLocale,
  parseLocation,
  parseSiderCollapsed,
  parseSiderWidth,
  parseTheme,
  parseTtsVoice,
  readStorage,
  writeStorage,
} from "./browser_storage";

describe("stored values", () => {
  it.each([
    [null, 261],
    ["", 261],
    ["300", 300],
    ["200", 200],
    ["480", 480],
    ["199", 261],
    ["600", 261],
    ["250.6", 251],
    ["wide", 261],
    ["Infinity", 261],
  ])("sider width %j gives %d", (raw, want) => {
    expect(parseSiderWidth(raw)).toBe(want);
  });

  it.each([
    ["en-US", "zh-CN", "en-US"],
    ["zh-CN", "en-GB", "zh-CN"],
    ["fr", "zh-TW", "zh-CN"],
    ["fr", "de-DE", "en-US"],
    [null, "zh", "zh-CN"],
    [null, "", "en-US"],
  ])("locale %j with browser %j gives %s", (raw, browser, want) => {
    expect(parseLocale(raw, browser)).toBe(want);
  });

  it("reads theme, voice and collapse with their defaults", () => {
    expect([parseTheme("dark"), parseTheme("light"), parseTheme("system"), parseTheme("blue"), parseTheme(null)]).toEqual([
      "dark",
      "light",
      "system",
      "system",
      "system",
    ]);
    expect([parseTtsVoice("tide"), parseTtsVoice("stella"), parseTtsVoice("x"), parseTtsVoice(null)]).toEqual([
      "tide",
      "stella",
      "stella",
      "stella",
    ]);
    expect([parseSiderCollapsed("true"), parseSiderCollapsed("false"), parseSiderCollapsed("1"), parseSiderCollapsed(null)]).toEqual([
      true,
      false,
      false,
      false,
    ]);
  });

  const zj = { region: "CN", province: "330000", city: "330100" };
  it.each([
    // [stored, browser language, result]
    [zj, "zh-CN", zj],
    [zj, "en-US", { region: "CN" }],
    [{ region: "CN", province: "330000" }, "zh-CN", { region: "CN", province: "330000" }],
    [{ region: "CN" }, "zh-CN", null], // a Chinese browser needs a province
    [{ region: "US" }, "zh-CN", null],
    [{ region: "US" }, "en-US", { region: "US" }],
    [{ region: "XX" }, "en-US", null], // unknown region
    [{ region: "us" }, "en-US", null],
    [{ region: "US", province: "330000" }, "en-US", null], // province only with CN
    [{ region: "CN", city: "330100" }, "zh-CN", null], // city only with its province
    [{ region: "CN", province: "330000", city: "440100" }, "zh-CN", null], // city of another province
    [{ region: "CN", province: "990000" }, "zh-CN", null], // unknown province
    [{ region: "CN", province: 330000 }, "zh-CN", null],
    [["CN"], "zh-CN", null],
    ["CN", "zh-CN", null],
  ])("location %j with browser %s gives %j", (stored, browser, want) => {
    expect(parseLocation(JSON.stringify(stored), browser)).toEqual(want);
  });

  it("drops a location that is not JSON", () => {
    expect(parseLocation("{region:", "en-US")).toBeNull();
    expect(parseLocation(null, "en-US")).toBeNull();
  });
});

describe("storage access", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it("reads and writes, and removes for null", () => {
    writeStorage("k", "v");
    expect(readStorage("k")).toBe("v");
    writeStorage("k", null);
    expect(readStorage("k")).toBeNull();
  });

  it("tolerates a storage that throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStorage("k")).toBeNull();
    expect(() => writeStorage("k", "v")).not.toThrow();
  });
});
