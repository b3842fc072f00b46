import { describe, expect, it } from "vitest";
import { pathForSession, sessionIdFromPath } from "./route";

describe("session in the address", () => {
  it.each([
    ["/chat/01ABC", "01ABC"],
    ["/chat/a%20b", "a b"],
    ["/chat/", null],
    ["/chat/a/b", null],
    ["/", null],
    ["/settings", null],
    ["/chat/%E0%A4%A", null],
  ])("%s names %j", (path, id) => {
    expect(sessionIdFromPath(path)).toBe(id);
  });

  it("round-trips ids", () => {
    for (const id of ["01ABC", "x y", "ä/"]) expect(sessionIdFromPath(pathForSession(id))).toBe(id);
    expect(pathForSession(null)).toBe("/");
  });
});
