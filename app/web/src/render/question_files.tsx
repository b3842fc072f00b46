import { useState, type ReactNode } from "react";
import { attachmentUrl } from "../api/attachments";
import type { AttachmentRef } from "../api/types";
import { t } from "../i18n";
import { usePrefs } from "../stores/prefs";
import { extensionLabel, formatSize } from "../ui/file_labels";
import "./render.css";


const KINDS: [RegExp, string, string][] = [
  [/^(pdf)$/, "pdf", "#d9534f"],
  [/^(docx?|odt|rtf|pages)$/, "doc", "#3b7dd8"],
  [/^(xlsx?|csv|tsv|ods|numbers)$/, "sheet", "#2e9d5b"],
  [/^(pptx?|odp|key)$/, "slides", "#e07b2a"],
  [/^(zip|rar|7z|tar|gz|bz2|xz)$/, "archive", "#b08a1e"],
  [/^(txt|md|log|json|xml|ya?ml|toml|ini)$/, "text", "#6b7280"],
  [/^(js|ts|tsx|jsx|py|c|cc|cpp|h|hpp|go|rs|java|kt|swift|rb|php|sh|sql|html|css)$/, "code", "#7c5cc4"],
  [/^(mp3|wav|m4a|flac|ogg)$/, "audio", "#d4477f"],
  [/^(mp4|mov|mkv|webm|avi)$/, "video", "#c2410c"],
];

function FileIcon({ ext }: { ext: string }) {
  const kind = KINDS.find(([re]) => re.test(ext.toLowerCase()));
  const color = kind?.[2] ?? "#8b95a1";
  return (
    <svg className="rd-file-icon" width="28" height="34" viewBox="0 0 28 34" aria-hidden data-kind={kind?.[1] ?? "file"}>
      <path d="M3 1h15l9 9v21a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2V3a2 2 0 0 1 2-2z" fill={color} />
      <path d="M18 1v7a2 2 0 0 0 2 2h7" fill="#fff" fillOpacity=".45" />
    </svg>
  );
}

function Thumbnail({ file }: { file: AttachmentRef }) {
  const [broken, setBroken] = useState(!file.id);
  if (broken || !file.id)
    return (
      <span className="rd-thumb rd-thumb-broken" title={`${file.name} — ${t("messageImageLoadFailed")}`} role="img" aria-label={file.name}>
        <svg width="28" height="28" viewBox="0 0 24 24" aria-hidden>
          <path d="M4 5h16v14H4z M4 15l5-5 4 4 3-3 4 4" fill="none" stroke="currentColor" strokeWidth="1.5" />
          <path d="M3 3l18 18" stroke="currentColor" strokeWidth="1.5" />
        </svg>
      </span>
    );
  const url = attachmentUrl(file.id);
  return (
    <a className="rd-thumb" href={url} target="_blank" rel="noopener noreferrer" title={file.name}>
      <img src={url} alt={file.name} loading="lazy" onError={() => setBroken(true)} />
    </a>
  );
}

// The files attached to a question: images as thumbnails, other files as
// cards with an icon, the extension and the size.
export function QuestionFiles({ files }: { files: AttachmentRef[] }) {
  usePrefs((s) => s.locale);
  if (files.length === 0) return null;
  return (
    <div className="rd rd-files">
      {files.map((f, i) => {
        if (f.isImage) return <Thumbnail key={f.id ?? i} file={f} />;
        const ext = extensionLabel(f.name);
        const card = (
          <>
            <FileIcon ext={ext} />
            <span className="rd-file-text">
              <span className="rd-file-name">{f.name}</span>
              <span className="rd-file-meta">
                {ext !== "" && <span>{ext}</span>}
                <span>{formatSize(f.size)}</span>
              </span>
            </span>
          </>
        );
        return f.id ? (
          <a key={f.id} className="rd-file" href={attachmentUrl(f.id)} target="_blank" rel="noopener noreferrer" title={f.name}>
            {card}
          </a>
        ) : (
          <span key={i} className="rd-file" title={f.name}>
            {card}
          </span>
        );
      })}
    </div>
  );
}

// A question as drawn: its files, then its text as typed (line breaks
// kept), then the actions the chat view passes in.
export function QuestionView({ text, files = [], actions }: { text: string; files?: AttachmentRef[]; actions?: ReactNode }) {
  return (
    <div className="rd rd-question">
      <QuestionFiles files={files} />
      {text !== "" && <div className="rd-question-text">{text}</div>}
      {actions}
    </div>
  );
}
