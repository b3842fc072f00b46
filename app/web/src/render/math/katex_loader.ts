// The math typesetter with its chemistry extension, loaded on first use as
// chunks of their own (with the typesetter's style sheet and fonts).
import type katexType from "katex";

export type Katex = typeof katexType;

let loaded: Katex | null = null;
let loading: Promise<Katex> | null = null;

export function loadedKatex(): Katex | null {
  return loaded;
}

export function loadKatex(): Promise<Katex> {
  loading ??= Promise.all([import("katex"), import("katex/dist/katex.min.css")])
    .then(async ([k]) => {
      await import("katex/contrib/mhchem");
      loaded = k.default;
      return loaded;
    })
    .catch((e: unknown) => {
      loading = null;
      throw e;
    });
  return loading;
}
