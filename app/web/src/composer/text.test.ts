import { describe, expect, it } from "vitest";
import { formatDuration, insertAt } from "./text";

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

describe("labels", () => {
  it("formats durations", () => {
    expect(formatDuration(0)).toBe("0:00");
    expect(formatDuration(65.9)).toBe("1:05");
    expect(formatDuration(120)).toBe("2:00");
  });
});
