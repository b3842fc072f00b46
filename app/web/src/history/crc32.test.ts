import { describe, expect, it } from "vitest";
import { CRC_INIT, crc32, crc32Final, crc32Update } from "./crc32";

describe("crc32", () => {
  it.each<[string, number]>([
    ["", 0],
    ["a", 0xe8b7be43],
    ["123456789", 0xcbf43926],
    ["The quick brown fox jumps over the lazy dog", 0x414fa339],
  ])("of %j", (text, want) => {
    expect(crc32(new TextEncoder().encode(text))).toBe(want);
  });

  it("gives the same result piece by piece at any split", () => {
    const data = new Uint8Array(1000).map((_, i) => (i * 31 + 7) & 0xff);
    const whole = crc32(data);
    for (const cut of [1, 7, 8, 9, 500, 999]) {
      expect(crc32Final(crc32Update(crc32Update(CRC_INIT, data.subarray(0, cut)), data.subarray(cut)))).toBe(whole);
    }
  });
});
