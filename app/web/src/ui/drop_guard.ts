// Files dragged onto the page must never reach the browser's own handling,
// which opens a dropped file in the tab and so unloads the app with every
// draft. Installed once, as the page starts (before the app is ready and
// whether or not a composer accepts files): it prevents the default of
// every drag that carries files. The composer's drop overlay, where
// attaching is allowed, takes the files itself.

export function carriesFiles(e: DragEvent): boolean {
  return !!e.dataTransfer && Array.from(e.dataTransfer.types ?? []).includes("Files");
}

// Installs the guard on `target`; returns the function that removes it.
export function guardFileDrops(target: Window = window): () => void {
  const block = (e: Event) => {
    if (!carriesFiles(e as DragEvent)) return;
    e.preventDefault();
  };
  target.addEventListener("dragover", block);
  target.addEventListener("drop", block);
  return () => {
    target.removeEventListener("dragover", block);
    target.removeEventListener("drop", block);
  };
}
