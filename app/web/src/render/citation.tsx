import { externalLink, safeHref } from "./markdown/links";
import { SourceCard } from "./source_card";
import type { Source } from "./sources";

// A citation mark: a small chip with the source's number. Hovering (or
// focusing) shows the source card; a click opens the source in a new tab.
export function CitationChip({ source, index, linked }: { source: Source | undefined; index: number; linked: boolean }) {
  const href = linked && source ? safeHref(source.url) : undefined;
  return (
    <span className="rd-cite">
      {href ? (
        <a className="rd-cite-chip" href={href} {...externalLink}>
          {index}
        </a>
      ) : (
        <span className="rd-cite-chip" tabIndex={0}>
          {index}
        </span>
      )}
      {source && (
        <span className="rd-cite-card" role="tooltip">
          <SourceCard source={source} />
        </span>
      )}
    </span>
  );
}
