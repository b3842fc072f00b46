// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { guardFileDrops } from "./drop_guard";

function drag(type: string, types: string[]): Event {
  const e = new Event(type, { cancelable: true, bubbles: true });
  Object.defineProperty(e, "dataTransfer", { value: { types, dropEffect: "copy" } });
  return e;
}

let remove: (() => void) | null = null;
afterEach(() => {
  remove?.();
  remove = null;
});

describe("file drop guard", () => {
  // Without it, a file dropped where nothing takes it is opened by the
  // browser in place of the app.
  it.each([
    ["drop", ["Files"], true],
    ["dragover", ["Files"], true],
    ["drop", ["text/plain"], false],
  ])("%s carrying %j: default prevented %s", (type, types, prevented) => {
    remove = guardFileDrops(window);
    const e = drag(type, types);
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(prevented);
  });
});
