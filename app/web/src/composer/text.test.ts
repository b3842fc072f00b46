import { describe, expect, it } from "vitest";
import { extensionLabel, formatDuration, formatSize, insertAt } from "./text";

describe("insertAt", () => {
  it.each([
    ["hello world", "big ", 6, 6, "hello big world", 10],
    ["hello world", "there", 6, 11, "hello there", 11],
    ["abc", "X", null, null, "abcX", 4],
    ["abc", "X", 99, 99, "abcX", 4],
    ["abc", "X", 2, 1, "abXc", 3],
    ["", "text", 0, 0, "text", 4],
  ])("%j + %j at [%s,%s)", (text, ins, s, e, want, caret) => {
    expect(insertAt(text, ins, s, e)).toEqual({ text: want, caret });
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024, "10 KB"],
    [500 * 1024, "500 KB"],
    [3.25 * 1024 * 1024, "3.3 MB"],
    [64 * 1024 * 1024, "64 MB"],
    [5 * 1024 ** 4, "5120 GB"],
  ])("%d bytes", (n, want) => expect(formatSize(n)).toBe(want));
});

describe("labels", () => {
  it("formats durations and extensions", () => {
    expect(formatDuration(0)).toBe("0:00");
    expect(formatDuration(65.9)).toBe("1:05");
    expect(formatDuration(120)).toBe("2:00");
    expect(extensionLabel("a.docx")).toBe("DOCX");
    expect(extensionLabel("Makefile")).toBe("");
    expect(extensionLabel(".env")).toBe("");
  });
});
