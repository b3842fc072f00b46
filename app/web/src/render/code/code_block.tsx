import { useEffect, useMemo, useState, type ReactNode } from "react";
import { t } from "../../i18n";
import { CopyButton } from "../../ui/copy_button";
import Prism from "./prism_core";
import { grammarLoaded, grammarName, loadGrammar } from "./grammars";

// Highlighter tokens as React elements (never as markup strings).
function drawTokens(stream: Prism.TokenStream, key = "t"): ReactNode {
  if (typeof stream === "string") return stream;
  if (Array.isArray(stream)) return stream.map((s, i) => drawTokens(s, `${key}.${i}`));
  const alias = Array.isArray(stream.alias) ? stream.alias.join(" ") : (stream.alias ?? "");
  return (
    <span key={key} className={`token ${stream.type} ${alias}`.trim()}>
      {drawTokens(stream.content, key)}
    </span>
  );
}

// A fenced code block: a banner with the language and a copy button, and
// the code, highlighted once the grammar for its language has loaded.
export function CodeBlock({ code, lang }: { code: string; lang?: string | null }) {
  const name = grammarName(lang);
  const [, setLoaded] = useState(0);
  const ready = name !== undefined && grammarLoaded(name);
  useEffect(() => {
    if (name === undefined || grammarLoaded(name)) return;
    let live = true;
    loadGrammar(name).then(
      () => live && setLoaded((n) => n + 1),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [name]);
  const grammar = ready && name ? Prism.languages[name] : undefined;
  const body = useMemo(() => (grammar ? drawTokens(Prism.tokenize(code, grammar)) : code), [code, grammar]);
  return (
    <div className="rd-code">
      <div className="rd-code-banner">
        <span className="rd-code-lang">{lang?.trim() || "text"}</span>
        <CopyButton text={code} label={t("messageCodeCopy")} doneLabel={t("messageCodeCopied")} labelled className="rd-copy" />
      </div>
      <pre className={name ? `language-${name}` : undefined} data-lit={grammar ? "" : undefined}>
        <code>{body}</code>
      </pre>
    </div>
  );
}
