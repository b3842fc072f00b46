import { describe, expect, it } from "vitest";
import { extensionLabel, formatSize } from "./file_labels";

describe("file sizes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 - 1, "10.0 KB"],
    [10 * 1024, "10 KB"],
    [500 * 1024, "500 KB"],
    [1024 * 1024, "1.0 MB"],
    [3.25 * 1024 * 1024, "3.3 MB"],
    [25.4 * 1024 * 1024, "25 MB"],
    [64 * 1024 * 1024, "64 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [5 * 1024 ** 4, "5120 GB"],
  ])("%d bytes is %s", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });

  it("takes the extension in capitals", () => {
    expect(["report.final.pdf", "a.docx", "Makefile", ".bashrc", ".env", "a."].map(extensionLabel)).toEqual(["PDF", "DOCX", "", "", "", ""]);
  });
});
