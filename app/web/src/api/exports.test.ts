import { describe, expect, it } from "vitest";
import { dispositionName } from "./exports";

describe("dispositionName", () => {
  it.each([
    // The UTF-8 name wins over the ASCII fallback.
    [`attachment; filename="______ _1_.md"; filename*=UTF-8''%E6%97%85%E8%A1%8C%20%221%22.md`, "旅行 \"1\".md"],
    [`attachment; filename="notes.json"`, "notes.json"],
    // A broken escape falls back to the plain name, a missing header to the default.
    [`attachment; filename="plain.md"; filename*=UTF-8''%E6%97%8`, "plain.md"],
    [null, "conversation.md"],
    ["attachment", "conversation.md"],
  ])("%s", (header, want) => {
    expect(dispositionName(header, "conversation.md")).toBe(want);
  });
});
