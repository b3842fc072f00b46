import { describe, expect, it } from "vitest";
import { LARGE_LIMIT, MAX_FILES, MIB, SMALL_LIMIT, SUPPORTED_EXTENSIONS, checkFile, extensionOf, isImageFile, screenFiles, sizeLimit } from "./attach_rules";

const file = (name: string, size = 10, type = "") => ({ name, size, type });

describe("checkFile", () => {
  it.each([
    // name, size, type, refusal key (null = accepted), size param
    ["notes.txt", 1, "text/plain", null, undefined],
    ["main.cpp", 1, "", null, undefined],
    ["Makefile", 1, "", null, undefined],
    ["Dockerfile", 1, "", null, undefined],
    [".gitignore", 1, "", null, undefined],
    ["REPORT.PDF", 1, "", null, undefined],
    ["sheet.xlsx", 1, "", null, undefined],
    ["deck.pptx", 1, "", null, undefined],
    ["archive.zip", 1, "application/zip", "uploadUnsupportedFormat", undefined],
    ["program.exe", 1, "", "uploadUnsupportedFormat", undefined],
    ["noextension", 1, "", "uploadUnsupportedFormat", undefined],
    // text files: 32 MiB
    ["big.txt", SMALL_LIMIT, "text/plain", null, undefined],
    ["big.txt", SMALL_LIMIT + 1, "text/plain", "uploadMaxMBSize", 32],
    ["big.txt", 40 * MIB, "text/plain", "uploadMaxMBSize", 32],
    ["big.xlsx", 40 * MIB, "", "uploadMaxMBSize", 32],
    // PDF, Word and slides: 64 MiB
    ["big.pdf", 40 * MIB, "application/pdf", null, undefined],
    ["big.docx", LARGE_LIMIT, "", null, undefined],
    ["big.ppt", LARGE_LIMIT + 1, "", "uploadMaxMBSize", 64],
    // images by type or by extension: 64 MiB
    ["photo.png", 40 * MIB, "", null, undefined],
    ["photo.heic", 40 * MIB, "image/heic", null, undefined],
    ["photo.jpeg", LARGE_LIMIT + 1, "image/jpeg", "uploadMaxMBSize", 64],
  ])("%s (%d bytes, %j)", (name, size, type, key, sizeParam) => {
    const r = checkFile(file(name, size, type));
    if (key === null) expect(r).toBeNull();
    else expect(r).toEqual(sizeParam === undefined ? { key } : { key, params: { size: sizeParam } });
  });
});

describe("isImageFile and sizeLimit", () => {
  it.each([
    ["a.png", "", true, LARGE_LIMIT],
    ["a.WEBP", "", true, LARGE_LIMIT],
    ["a.gif", "application/octet-stream", true, LARGE_LIMIT],
    ["a.bmp", "image/bmp", true, LARGE_LIMIT],
    ["a.bmp", "", false, SMALL_LIMIT],
    ["a.svg", "", false, SMALL_LIMIT],
    ["a.pdf", "application/pdf", false, LARGE_LIMIT],
    ["a.doc", "", false, LARGE_LIMIT],
    ["a.csv", "text/csv", false, SMALL_LIMIT],
  ])("%s %j: image %s, limit %d", (name, type, image, limit) => {
    expect(isImageFile(name, type)).toBe(image);
    expect(sizeLimit(name, type)).toBe(limit);
  });
});

describe("extensionOf", () => {
  it.each([
    ["a.tar.gz", "gz"],
    ["dir.v2/readme", "readme"],
    ["UPPER.CPP", "cpp"],
    ["trailingdot.", ""],
  ])("%s -> %s", (name, want) => expect(extensionOf(name)).toBe(want));

  it("covers several hundred extensions", () => {
    expect(SUPPORTED_EXTENSIONS.size).toBeGreaterThan(300);
    for (const e of ["pdf", "docx", "xlsx", "pptx", "png", "txt", "md", "py", "ts", "rs", "go", "html", "json", "yaml", "sql"]) {
      expect(SUPPORTED_EXTENSIONS.has(e), e).toBe(true);
    }
  });
});

describe("screenFiles", () => {
  it("accepts up to fifty files in a draft", () => {
    const r = screenFiles(45, Array.from({ length: 5 }, (_, i) => file(`f${i}.txt`)));
    expect(r.accepted).toHaveLength(5);
    expect(r.refusals).toEqual([]);
  });

  it("refuses a batch that would make the draft hold more than fifty", () => {
    const r = screenFiles(0, Array.from({ length: MAX_FILES + 1 }, (_, i) => file(`f${i}.txt`)));
    expect(r.accepted).toEqual([]);
    expect(r.refusals).toEqual([{ key: "uploadMaxFiles", params: { count: 50 } }]);
    const one = screenFiles(50, [file("one.txt")]);
    expect(one.accepted).toEqual([]);
    expect(one.refusals).toEqual([{ key: "uploadMaxFiles", params: { count: 50 } }]);
  });

  it("refuses bad files on their own and keeps the order of the good ones", () => {
    const r = screenFiles(0, [file("a.txt"), file("b.exe"), file("c.pdf"), file("d.txt", 40 * MIB)]);
    expect(r.accepted.map((f) => f.name)).toEqual(["a.txt", "c.pdf"]);
    expect(r.refusals.map((x) => x.key)).toEqual(["uploadUnsupportedFormat", "uploadMaxMBSize"]);
  });

  it("does not count refused files towards the limit", () => {
    const r = screenFiles(49, [file("x.exe"), file("ok.txt")]);
    expect(r.accepted.map((f) => f.name)).toEqual(["ok.txt"]);
  });
});
