// Source preparation for diagrams.

// Escapes the "<" of img and image tags so that no label can load a picture.
export function escapeImageTags(code: string): string {
  return code.replace(/<(?=\s*\/?\s*(img|image)\b)/gi, "&lt;");
}

// The code without its last line, which is unfinished while streaming.
export function completeLines(code: string): string {
  const nl = code.lastIndexOf("\n");
  return nl < 0 ? "" : code.slice(0, nl);
}

// Removes from a rendered SVG every reference to an outside resource: CSS
// url() other than "#id" fragments, @import rules, and href attributes other
// than fragments. The renderer runs in its strict mode already; this is the
// second line against style directives written into the diagram source.
export function stripExternalRefs(svg: string): string {
  return svg
    .replace(/@import[^;]*;?/gi, "")
    .replace(/url\(\s*(['"]?)(?!#)[^)]*\)/gi, "none")
    .replace(/\s(xlink:)?href\s*=\s*("(?!#)[^"]*"|'(?!#)[^']*')/gi, "");
}
