// Type checks for the values of the export's JSON documents.

export type Obj = Record<string, unknown>;

export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
export const isStr = (v: unknown): v is string => typeof v === "string";
export const isBool = (v: unknown): v is boolean => typeof v === "boolean";
export const isStrOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";
export const isNat = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
export const isFiniteNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
export const has = (o: Obj, k: string) => Object.prototype.hasOwnProperty.call(o, k);

// A conversation id: non-empty, no "/" or "\", neither "." nor "..".
export function isConversationId(v: unknown): v is string {
  return isStr(v) && v !== "" && v !== "." && v !== ".." && !v.includes("/") && !v.includes("\\");
}

const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?Z$/;

// The Unix milliseconds of an export timestamp ("YYYY-MM-DDThh:mm:ss" with
// an optional fraction of any length and a final "Z"), or null when the
// text is not one or names no real instant. The fraction is padded or cut
// to milliseconds; the result must format back to the same text.
export function parseTimestamp(v: unknown): number | null {
  if (!isStr(v)) return null;
  const m = TIMESTAMP.exec(v);
  if (!m) return null;
  const ms = (m[7] ?? "").padEnd(3, "0").slice(0, 3);
  const text = `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}.${ms}Z`;
  const t = Date.parse(text);
  if (!Number.isFinite(t)) return null;
  return new Date(t).toISOString() === text ? t : null;
}

export const isTimestamp = (v: unknown): boolean => parseTimestamp(v) !== null;
export const isTimestampOrNull = (v: unknown): boolean => v === null || isTimestamp(v);

// A URL that parses and uses http or https.
export function usableUrl(v: unknown): v is string {
  if (!isStr(v)) return false;
  try {
    const u = new URL(v);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}
