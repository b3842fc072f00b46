// Which link targets an answer may draw. Only http, https and mailto URLs
// become links; a URL without a scheme is taken as https. Links to "#..."
// anchors and unlinkable URLs are drawn as their text.

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
// "host:port" at the start, as in "localhost:8080/path": a host name and a
// port, not a scheme.
const HOST_PORT = /^[a-z0-9.-]+:\d+(?:[/?#]|$)/i;

// The href to draw for a Markdown link or image URL, or undefined for none.
export function safeHref(raw: string): string | undefined {
  const url = raw.trim();
  if (url === "" || url.startsWith("#")) return undefined;
  const full = SCHEME.test(url) && !HOST_PORT.test(url) ? url : "https://" + url.replace(/^\/+/, "");
  let parsed: URL;
  try {
    parsed = new URL(full);
  } catch {
    return undefined;
  }
  const scheme = parsed.protocol.toLowerCase();
  if (scheme === "mailto:") return full;
  if ((scheme === "http:" || scheme === "https:") && parsed.hostname !== "") return parsed.href;
  return undefined;
}

// Attributes of every link drawn from answer content.
export const externalLink = { target: "_blank", rel: "noopener noreferrer" } as const;
