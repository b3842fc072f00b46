import { externalLink, safeHref } from "./markdown/links";
import { drawableIcon, formatSourceDate, type Source } from "./sources";

// The icon of a site: an inline picture when the source carries one, else a
// badge with the first letter of the site name (nothing is fetched).
export function SiteIcon({ source, size = 16 }: { source: Source; size?: number }) {
  const icon = drawableIcon(source.siteIcon);
  if (icon) return <img className="rd-site-icon" src={icon} width={size} height={size} alt="" />;
  const letter = Array.from(source.siteName.trim() || "?")[0]!.toUpperCase();
  let hash = 0;
  for (const ch of source.siteName) hash = (hash * 31 + ch.charCodeAt(0)) % 360;
  return (
    <span className="rd-site-icon rd-site-letter" style={{ width: size, height: size, fontSize: size * 0.62, background: `hsl(${hash} 45% 52%)` }} aria-hidden>
      {letter}
    </span>
  );
}

// Up to four site icons, overlapping.
export function IconStack({ sources }: { sources: Source[] }) {
  return (
    <span className="rd-icon-stack">
      {sources.slice(0, 4).map((s) => (
        <SiteIcon key={s.url} source={s} />
      ))}
    </span>
  );
}

// A source card: site icon and name, date, title and snippet, linking to
// the page.
export function SourceCard({ source }: { source: Source }) {
  const href = safeHref(source.url);
  const date = formatSourceDate(source.publishedAt);
  const body = (
    <>
      <span className="rd-card-site">
        <SiteIcon source={source} />
        <span className="rd-card-site-name">{source.siteName}</span>
        {date !== "" && <span className="rd-card-date">{date}</span>}
        <span className="rd-card-index">{source.index}</span>
      </span>
      <span className="rd-card-title">{source.title}</span>
      {source.snippet && <span className="rd-card-snippet">{source.snippet}</span>}
    </>
  );
  return href ? (
    <a className="rd-card" href={href} {...externalLink}>
      {body}
    </a>
  ) : (
    <div className="rd-card">{body}</div>
  );
}
