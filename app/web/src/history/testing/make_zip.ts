// Builds ZIP archives for tests and benchmarks, field by field, so that
// tests can also build broken ones: every entry's local header, data,
// descriptor and directory record are written as given, and the offsets of
// each are returned for patching afterwards.
import { deflateSync } from "fflate";
import { crc32 } from "../crc32";

export interface ZipSpec {
  name: string | Uint8Array;
  data?: Uint8Array | string;
  method?: 0 | 8; // default: 8 for non-empty data, 0 otherwise
  flags?: number; // bit 11 is added for names with non-ASCII text
  descriptor?: "signed" | "bare"; // writes a data descriptor (and sets bit 3)
  external?: number; // external attributes
  extra?: Uint8Array; // extra field, local and central
}

export interface BuiltZip {
  bytes: Uint8Array;
  local: number[]; // offset of each local header
  central: number[]; // offset of each directory record
  end: number; // offset of the end record
}

const enc = new TextEncoder();

export function setU16(b: Uint8Array, at: number, v: number): void {
  b[at] = v & 0xff;
  b[at + 1] = (v >>> 8) & 0xff;
}

export function setU32(b: Uint8Array, at: number, v: number): void {
  setU16(b, at, v & 0xffff);
  setU16(b, at + 2, (v >>> 16) & 0xffff);
}

export function getU32(b: Uint8Array, at: number): number {
  return (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
}

class Out {
  parts: Uint8Array[] = [];
  size = 0;
  push(b: Uint8Array) {
    this.parts.push(b);
    this.size += b.length;
  }
  concat(): Uint8Array {
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const p of this.parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

export function makeZip(specs: ZipSpec[], comment = ""): BuiltZip {
  const out = new Out();
  const local: number[] = [];
  const dir: Uint8Array[] = [];
  for (const s of specs) {
    const name = typeof s.name === "string" ? enc.encode(s.name) : s.name;
    const data = typeof s.data === "string" ? enc.encode(s.data) : (s.data ?? new Uint8Array(0));
    const method = s.method ?? (data.length > 0 ? 8 : 0);
    const body = method === 8 ? deflateSync(data) : data;
    let flags = s.flags ?? 0;
    if (typeof s.name === "string" && /[^\x00-\x7f]/.test(s.name)) flags |= 0x800;
    if (s.descriptor) flags |= 0x8;
    const crc = crc32(data);
    const extra = s.extra ?? new Uint8Array(0);
    const h = new Uint8Array(30 + name.length + extra.length);
    setU32(h, 0, 0x04034b50);
    setU16(h, 4, 20);
    setU16(h, 6, flags);
    setU16(h, 8, method);
    setU32(h, 14, s.descriptor ? 0 : crc);
    setU32(h, 18, s.descriptor ? 0 : body.length);
    setU32(h, 22, s.descriptor ? 0 : data.length);
    setU16(h, 26, name.length);
    setU16(h, 28, extra.length);
    h.set(name, 30);
    h.set(extra, 30 + name.length);
    local.push(out.size);
    const offset = out.size;
    out.push(h);
    out.push(body);
    if (s.descriptor) {
      const d = new Uint8Array(s.descriptor === "signed" ? 16 : 12);
      let at = 0;
      if (s.descriptor === "signed") {
        setU32(d, 0, 0x08074b50);
        at = 4;
      }
      setU32(d, at, crc);
      setU32(d, at + 4, body.length);
      setU32(d, at + 8, data.length);
      out.push(d);
    }
    const c = new Uint8Array(46 + name.length + extra.length);
    setU32(c, 0, 0x02014b50);
    setU16(c, 4, 0x031e);
    setU16(c, 6, 20);
    setU16(c, 8, flags);
    setU16(c, 10, method);
    setU32(c, 16, crc);
    setU32(c, 20, body.length);
    setU32(c, 24, data.length);
    setU16(c, 28, name.length);
    setU16(c, 30, extra.length);
    setU32(c, 38, s.external ?? 0);
    setU32(c, 42, offset);
    c.set(name, 46);
    c.set(extra, 46 + name.length);
    dir.push(c);
  }
  const dirOffset = out.size;
  const central: number[] = [];
  for (const c of dir) {
    central.push(out.size);
    out.push(c);
  }
  const com = enc.encode(comment);
  const e = new Uint8Array(22 + com.length);
  setU32(e, 0, 0x06054b50);
  setU16(e, 8, specs.length);
  setU16(e, 10, specs.length);
  setU32(e, 12, out.size - dirOffset);
  setU32(e, 16, dirOffset);
  setU16(e, 20, com.length);
  e.set(com, 22);
  const end = out.size;
  out.push(e);
  return { bytes: out.concat(), local, central, end };
}
