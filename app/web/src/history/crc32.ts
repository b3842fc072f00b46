// CRC-32 with the ZIP polynomial (0xEDB88320, reflected), updated piece by
// piece: start with CRC_INIT, feed every piece through crc32Update, and
// finish with crc32Final. Eight bytes per step through eight tables
// ("slicing by 8"), several times faster than a byte at a time.

const T = (() => {
  const t = new Uint32Array(8 * 256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  for (let n = 0; n < 256; n++) {
    for (let k = 1; k < 8; k++) t[k * 256 + n] = (t[(k - 1) * 256 + n] >>> 8) ^ t[t[(k - 1) * 256 + n] & 0xff];
  }
  return t;
})();

export const CRC_INIT = 0xffffffff;

export function crc32Update(crc: number, d: Uint8Array): number {
  let c = crc;
  let i = 0;
  const n8 = d.length - (d.length % 8);
  for (; i < n8; i += 8) {
    const a = c ^ (d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (d[i + 3] << 24));
    c =
      T[1792 + (a & 0xff)] ^
      T[1536 + ((a >>> 8) & 0xff)] ^
      T[1280 + ((a >>> 16) & 0xff)] ^
      T[1024 + (a >>> 24)] ^
      T[768 + d[i + 4]] ^
      T[512 + d[i + 5]] ^
      T[256 + d[i + 6]] ^
      T[d[i + 7]];
  }
  for (; i < d.length; i++) c = T[(c ^ d[i]) & 0xff] ^ (c >>> 8);
  return c >>> 0;
}

export function crc32Final(crc: number): number {
  return (crc ^ 0xffffffff) >>> 0;
}

export function crc32(data: Uint8Array): number {
  return crc32Final(crc32Update(CRC_INIT, data));
}
