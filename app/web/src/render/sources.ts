// The source registry of one answer view: the web pages an answer refers to,
// unique by URL, numbered from 1 in order of first appearance. Citation
// marks in the text carry these numbers.

export interface Source {
  url: string;
  title: string; // the given title, else the URL
  siteName: string; // the given site name, else the host name without "www."
  publishedAt?: string | number;
  snippet?: string;
  siteIcon?: string;
  index: number; // position in the registry, from 1
}

// What a caller knows about a page when it adds it.
export interface SourceInput {
  url: string;
  title?: unknown;
  siteName?: unknown;
  publishedAt?: unknown;
  snippet?: unknown;
  siteIcon?: unknown;
}

// Host name of a URL without a leading "www."; "" when the URL does not parse.
export function hostOf(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./i, "");
  } catch {
    return "";
  }
}

function trimmed(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const s = v.trim();
  return s === "" ? undefined : s;
}

function dateValue(v: unknown): string | number | undefined {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim() !== "") return v.trim();
  return undefined;
}

export class SourceRegistry {
  readonly list: Source[] = [];
  private readonly byUrl = new Map<string, Source>();

  // Adds a page, or fills the gaps of the entry already there for its URL.
  // Returns the entry, or undefined for an empty URL.
  add(input: SourceInput): Source | undefined {
    const url = typeof input.url === "string" ? input.url.trim() : "";
    if (url === "") return undefined;
    const title = typeof input.title === "string" && input.title.trim() !== "" ? input.title : undefined;
    const siteName = trimmed(input.siteName);
    const publishedAt = dateValue(input.publishedAt);
    const snippet = trimmed(input.snippet);
    const siteIcon = trimmed(input.siteIcon);

    const old = this.byUrl.get(url);
    if (old) {
      if (title && old.title === old.url) old.title = title;
      if (siteName && old.siteName === hostOf(url)) old.siteName = siteName;
      if (old.publishedAt === undefined && publishedAt !== undefined) old.publishedAt = publishedAt;
      if (old.snippet === undefined && snippet) old.snippet = snippet;
      if (old.siteIcon === undefined && siteIcon) old.siteIcon = siteIcon;
      return old;
    }
    const src: Source = {
      url,
      title: title ?? url,
      siteName: siteName ?? hostOf(url),
      index: this.list.length + 1,
    };
    if (publishedAt !== undefined) src.publishedAt = publishedAt;
    if (snippet) src.snippet = snippet;
    if (siteIcon) src.siteIcon = siteIcon;
    this.list.push(src);
    this.byUrl.set(url, src);
    return src;
  }

  get(url: string): Source | undefined {
    return this.byUrl.get(url.trim());
  }
}

// A site icon is drawn only when it needs no request to another host: an
// inline image (data: URL). Anything else falls back to a letter badge.
export function drawableIcon(icon: string | undefined): string | undefined {
  if (!icon) return undefined;
  return /^data:image\/(png|jpe?g|gif|webp|x-icon|vnd\.microsoft\.icon|bmp|avif);/i.test(icon) ? icon : undefined;
}

// The date of a source card as local year/month/day digits, or the raw value
// when it cannot be read as a date. Numbers below 1e12 are seconds.
export function formatSourceDate(v: string | number | undefined): string {
  if (v === undefined) return "";
  let d: Date;
  if (typeof v === "number") d = new Date(v < 1e12 ? v * 1000 : v);
  else if (/^\d+$/.test(v)) {
    const n = Number(v);
    d = new Date(n < 1e12 ? n * 1000 : n);
  } else {
    // A calendar date alone names that day wherever the reader is; the
    // platform would read it as midnight UTC, a day early west of it.
    const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v.trim());
    d = day ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])) : new Date(v);
  }
  if (Number.isNaN(d.getTime())) return String(v);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())}`;
}
