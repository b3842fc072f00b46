import { describe, expect, it } from "vitest";
import { PcmAssembler } from "./pcm";

// Little-endian bytes of 16-bit samples.
function bytesOf(samples: number[]): Uint8Array {
  const b = new Uint8Array(samples.length * 2);
  const v = new DataView(b.buffer);
  samples.forEach((s, i) => v.setInt16(i * 2, s, true));
  return b;
}

const SAMPLES = [0, 1, -1, 32767, -32768, 256, -256, 12345];
const want = SAMPLES.map((s) => s / 32768);

describe("PcmAssembler", () => {
  it.each([
    ["one chunk", [16]],
    ["even chunks", [4, 4, 8]],
    ["odd chunk sizes carry a byte over", [3, 5, 1, 7]],
    ["single bytes", Array(16).fill(1)],
    ["empty chunks in between", [1, 0, 0, 2, 0, 13]],
  ])("%s", (_n, sizes) => {
    const all = bytesOf(SAMPLES);
    const a = new PcmAssembler();
    const got: number[] = [];
    let off = 0;
    for (const n of sizes) {
      got.push(...a.push(all.subarray(off, off + n)));
      off += n;
    }
    expect(off).toBe(all.length);
    expect(got).toEqual(want);
    expect(a.pending).toBe(false);
  });

  it("holds a trailing odd byte until its pair comes", () => {
    const a = new PcmAssembler();
    expect(a.push(new Uint8Array([0x39])).length).toBe(0);
    expect(a.pending).toBe(true);
    const out = a.push(new Uint8Array([0x30]));
    expect(Array.from(out)).toEqual([0x3039 / 32768]);
    expect(a.pending).toBe(false);
  });
});
