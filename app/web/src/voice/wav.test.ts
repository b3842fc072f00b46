import { describe, expect, it } from "vitest";
import { encodeWav, resample, toInt16 } from "./wav";

function ascii(b: Uint8Array, off: number, n: number): string {
  return String.fromCharCode(...b.subarray(off, off + n));
}

describe("encodeWav", () => {
  it("writes the canonical 16 kHz mono 16-bit header", () => {
    const wav = encodeWav(new Float32Array([0, 0.5, -0.5]), 16000);
    const v = new DataView(wav.buffer);
    expect(wav.length).toBe(44 + 6);
    expect(ascii(wav, 0, 4)).toBe("RIFF");
    expect(v.getUint32(4, true)).toBe(36 + 6);
    expect(ascii(wav, 8, 4)).toBe("WAVE");
    expect(ascii(wav, 12, 4)).toBe("fmt ");
    expect(v.getUint32(16, true)).toBe(16);
    expect(v.getUint16(20, true)).toBe(1); // PCM
    expect(v.getUint16(22, true)).toBe(1); // mono
    expect(v.getUint32(24, true)).toBe(16000);
    expect(v.getUint32(28, true)).toBe(32000);
    expect(v.getUint16(32, true)).toBe(2);
    expect(v.getUint16(34, true)).toBe(16);
    expect(ascii(wav, 36, 4)).toBe("data");
    expect(v.getUint32(40, true)).toBe(6);
    // exact header bytes of the fmt chunk
    expect(Array.from(wav.subarray(20, 36))).toEqual([1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0]);
  });

  it("stores samples as little-endian signed 16-bit, clipped", () => {
    const wav = encodeWav(new Float32Array([0, 1, -1, 2, -2, 0.5, NaN]));
    const v = new DataView(wav.buffer);
    const got = Array.from({ length: 7 }, (_, i) => v.getInt16(44 + i * 2, true));
    expect(got).toEqual([0, 32767, -32768, 32767, -32768, 16384, 0]);
    expect(Array.from(wav.subarray(46, 48))).toEqual([0xff, 0x7f]);
  });

  it("encodes an empty recording as a header only", () => {
    const wav = encodeWav(new Float32Array(0));
    expect(wav.length).toBe(44);
    expect(new DataView(wav.buffer).getUint32(40, true)).toBe(0);
  });

  it.each([
    [0.25, 8192],
    [-0.25, -8192],
    [1 / 32768, 1],
  ])("toInt16(%f) = %d", (f, want) => expect(toInt16(f)).toBe(want));
});

describe("resample", () => {
  it("turns one second at 48 kHz into one second at 16 kHz", () => {
    const out = resample(new Float32Array(48000), 48000, 16000);
    expect(out.length).toBe(16000);
  });

  it("keeps a slow signal's shape when going down from 48 kHz", () => {
    const input = Float32Array.from({ length: 4800 }, (_, i) => Math.sin((2 * Math.PI * 200 * i) / 48000));
    const out = resample(input, 48000, 16000);
    expect(out.length).toBe(1600);
    for (let i = 0; i < out.length; i++) {
      expect(out[i]).toBeCloseTo(Math.sin((2 * Math.PI * 200 * i) / 16000), 5);
    }
  });

  it("interpolates between samples when the ratio is not whole (44.1 kHz)", () => {
    const ramp = Float32Array.from({ length: 441 }, (_, i) => i / 441);
    const out = resample(ramp, 44100, 16000);
    expect(out.length).toBe(160);
    // sample i lies at input position i * 2.75625
    expect(out[1]).toBeCloseTo(2.75625 / 441, 6);
    expect(out[100]).toBeCloseTo(275.625 / 441, 6);
  });

  it("copies when the rates match and handles empty input", () => {
    const a = new Float32Array([0.1, 0.2]);
    const b = resample(a, 16000, 16000);
    expect(Array.from(b)).toEqual(Array.from(a));
    expect(b).not.toBe(a);
    expect(resample(new Float32Array(0), 48000, 16000).length).toBe(0);
  });

  it("goes up by interpolation and holds the last sample", () => {
    const out = resample(new Float32Array([0, 1]), 8000, 16000);
    expect(Array.from(out)).toEqual([0, 0.5, 1, 1]);
  });
});
