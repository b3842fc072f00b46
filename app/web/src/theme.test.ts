// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { applyTheme, pageTheme, rgbToHex } from "./theme";

describe("theme", () => {
  it.each([
    ["rgb(23, 24, 26)", "#17181a"],
    ["rgb(255,255,255)", "#ffffff"],
    ["rgba(1, 2, 3, 0.5)", "#010203"],
    ["rgba(0, 0, 0, 0)", null],
    ["transparent", null],
    ["", null],
  ])("%j as hex is %j", (css, want) => {
    expect(rgbToHex(css)).toBe(want);
  });

  it("marks the root and copies the page colour to the theme-colour entry", () => {
    document.head.innerHTML = '<meta name="theme-color" content="#ffffff">';
    document.body.style.background = "rgb(23, 24, 26)";
    applyTheme("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(pageTheme()).toBe("dark");
    expect(document.querySelector('meta[name="theme-color"]')?.getAttribute("content")).toBe("#17181a");
    document.body.style.background = "";
    applyTheme("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(pageTheme()).toBe("light");
    // No style sheet: the theme's own colour.
    expect(document.querySelector('meta[name="theme-color"]')?.getAttribute("content")).toBe("#ffffff");
  });
});
