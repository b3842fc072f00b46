import { describe, expect, it } from "vitest";
import { defaultLocale, loadingNotice } from "./locale";

describe("defaultLocale", () => {
  it.each([
    ["zh-CN", "zh-CN"],
    ["zh-TW", "zh-CN"],
    ["zh", "zh-CN"],
    ["en-US", "en-US"],
    ["de-DE", "en-US"],
    // A tag that merely contains "zh" further on is not Chinese.
    ["x-zh", "en-US"],
    ["", "en-US"],
    [undefined, "en-US"],
    [null, "en-US"],
  ])("browser language %j gives %s", (browser, want) => {
    expect(defaultLocale(browser)).toBe(want);
  });
});

describe("loadingNotice", () => {
  it("is written in the requested language", () => {
    expect(loadingNotice("en-US")).toBe("The client is loading…");
    expect(loadingNotice("zh-CN")).toBe("客户端正在加载…");
  });
});
