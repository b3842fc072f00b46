// Assembly of a streamed 16-bit little-endian PCM answer into float
// samples. Network chunks may split a sample between them: an odd byte at
// the end of a chunk is kept and joined with the first byte of the next.
// Pure; one assembler per stream.

export const SPEECH_RATE = 24_000;

export class PcmAssembler {
  private carry = -1; // the pending low byte, or -1

  // The samples completed by this chunk, in order.
  push(chunk: Uint8Array): Float32Array {
    const have = chunk.length + (this.carry >= 0 ? 1 : 0);
    const count = have >> 1;
    const out = new Float32Array(count);
    let i = 0; // index into chunk
    let n = 0; // index into out
    if (this.carry >= 0 && chunk.length > 0) {
      out[n++] = toFloat(this.carry | (chunk[0] << 8));
      i = 1;
      this.carry = -1;
    }
    for (; i + 1 < chunk.length; i += 2) out[n++] = toFloat(chunk[i] | (chunk[i + 1] << 8));
    if (i < chunk.length) this.carry = chunk[i];
    return out;
  }

  // True when a byte is still waiting for its pair (a stream that ends here
  // was cut in the middle of a sample; that byte is dropped).
  get pending(): boolean {
    return this.carry >= 0;
  }
}

function toFloat(u16: number): number {
  const s = u16 >= 0x8000 ? u16 - 0x10000 : u16;
  return s / 0x8000;
}
