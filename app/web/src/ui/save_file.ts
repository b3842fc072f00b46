// Hands a file to the browser's downloads: a Blob through an object URL, or
// a same-origin path the browser fetches itself (streamed to disk, never
// held by the page).
export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  try {
    savePath(url, name);
  } finally {
    // The click has started the download; the URL may go once it returned.
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  }
}

export function savePath(href: string, name = ""): void {
  const a = document.createElement("a");
  a.href = href;
  a.download = name;
  a.rel = "noopener";
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
}
