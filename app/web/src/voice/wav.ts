// Encoding of a voice recording as a WAV file: one channel of 16-bit
// little-endian PCM, with the canonical 44-byte RIFF header. Pure.

export const RECORDING_RATE = 16_000;

// Linear-interpolation resampling of mono samples from one rate to
// another. The output has round(n * to / from) samples; sample i is taken
// at input position i * from / to. Same rates return a copy.
export function resample(input: Float32Array, fromRate: number, toRate: number): Float32Array {
  if (fromRate === toRate) return input.slice();
  const outLen = Math.round((input.length * toRate) / fromRate);
  const out = new Float32Array(outLen);
  if (input.length === 0) return out;
  const step = fromRate / toRate;
  const last = input.length - 1;
  for (let i = 0; i < outLen; i++) {
    const pos = i * step;
    const j = Math.floor(pos);
    if (j >= last) {
      out[i] = input[last];
      continue;
    }
    const frac = pos - j;
    out[i] = input[j] + (input[j + 1] - input[j]) * frac;
  }
  return out;
}

// A float sample in -1..1 as a signed 16-bit integer (clipped).
export function toInt16(v: number): number {
  const c = Math.max(-1, Math.min(1, Number.isNaN(v) ? 0 : v));
  return c < 0 ? Math.round(c * 0x8000) : Math.round(c * 0x7fff);
}

export function encodeWav(samples: Float32Array, sampleRate: number = RECORDING_RATE): Uint8Array {
  const dataBytes = samples.length * 2;
  const buf = new ArrayBuffer(44 + dataBytes);
  const view = new DataView(buf);
  const ascii = (off: number, s: string) => {
    for (let i = 0; i < s.length; i++) view.setUint8(off + i, s.charCodeAt(i));
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true); // size of the fmt chunk
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // channels
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true); // bytes per second
  view.setUint16(32, 2, true); // bytes per frame
  view.setUint16(34, 16, true); // bits per sample
  ascii(36, "data");
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(44 + i * 2, toInt16(samples[i]), true);
  return new Uint8Array(buf);
}
