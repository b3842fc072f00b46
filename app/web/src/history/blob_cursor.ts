// Reads a Blob (the chosen File) lazily in slices of at most 256 KiB, so
// that only the parts asked for are ever in memory. One cursor serves one
// reader at a time; it keeps the last slice read and serves later requests
// that fall inside it without reading again.

export const SLICE_BYTES = 262_144;

export class BlobCursor {
  readonly size: number;
  private buf = new Uint8Array(0);
  private bufStart = 0;

  constructor(readonly blob: Blob) {
    this.size = blob.size;
  }

  // The n bytes at offset (n at most one slice), or null when they run past
  // the end of the blob.
  async bytes(offset: number, n: number): Promise<Uint8Array | null> {
    if (n > SLICE_BYTES) throw new RangeError("read larger than a slice");
    if (offset < 0 || offset + n > this.size) return null;
    if (offset < this.bufStart || offset + n > this.bufStart + this.buf.length) {
      await this.load(offset, Math.min(SLICE_BYTES, this.size - offset));
    }
    const at = offset - this.bufStart;
    return this.buf.subarray(at, at + n);
  }

  // The range [offset, offset + n) in pieces of at most one slice. Pieces
  // are views of slices that are never written again, so a caller may keep
  // them.
  async *range(offset: number, n: number): AsyncGenerator<Uint8Array> {
    const end = offset + n;
    let pos = offset;
    while (pos < end) {
      if (pos < this.bufStart || pos >= this.bufStart + this.buf.length) {
        await this.load(pos, Math.min(SLICE_BYTES, this.size - pos));
      }
      const at = pos - this.bufStart;
      const take = Math.min(end - pos, this.buf.length - at);
      yield this.buf.subarray(at, at + take);
      pos += take;
    }
  }

  private async load(offset: number, n: number): Promise<void> {
    if (n <= 0) throw new RangeError("read past the end of the file");
    const ab = await this.blob.slice(offset, offset + n).arrayBuffer();
    if (ab.byteLength !== n) throw new RangeError("short read");
    this.buf = new Uint8Array(ab);
    this.bufStart = offset;
  }
}

// Gives the browser a turn (input, painting) when the current stretch of
// work has run longer than a frame. A message channel is used rather than
// a timer, whose delay a hidden tab stretches to a second or more.
let lastPause = Date.now();
const PAUSE_AFTER_MS = 12;

export async function pauseIfBusy(): Promise<void> {
  if (Date.now() - lastPause < PAUSE_AFTER_MS) return;
  await new Promise<void>((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      resolve();
    };
    ch.port2.postMessage(0);
  });
  lastPause = Date.now();
}
