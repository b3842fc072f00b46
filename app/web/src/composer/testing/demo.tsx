// A page that draws the composer in one chosen state, for the browser tests'
// screenshots (served by Vite from the source tree, not part of the build).
// Query: state = empty | text | files | recording | transcribing | readonly |
// blocked | streaming; theme = light | dark; locale = en-US | zh-CN.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../app.css";
import { setCatalogLocale } from "../../i18n";
import type { Locale } from "../../locale";
import { useApp } from "../../stores/app";
import { useComposer, type DraftFile } from "../../stores/composer";
import { usePrefs } from "../../stores/prefs";
import { Composer } from "../composer";

const q = new URLSearchParams(location.search);
const state = q.get("state") ?? "empty";
const locale = (q.get("locale") ?? "en-US") as Locale;
document.documentElement.dataset.theme = q.get("theme") === "dark" ? "dark" : "light";
document.documentElement.lang = locale;
setCatalogLocale(locale);
usePrefs.setState({ locale, apiKey: "managed-by-chatsvr", thinking: state === "files", search: true });
useApp.setState({ ready: true, streaming: state === "streaming" ? { S1: true } : {} });

function thumb(): string {
  const c = document.createElement("canvas");
  c.width = 96;
  c.height = 96;
  const g = c.getContext("2d")!;
  const grad = g.createLinearGradient(0, 0, 96, 96);
  grad.addColorStop(0, "#7aa7ff");
  grad.addColorStop(1, "#ffb36b");
  g.fillStyle = grad;
  g.fillRect(0, 0, 96, 96);
  g.fillStyle = "rgba(255,255,255,0.8)";
  g.beginPath();
  g.arc(64, 34, 12, 0, Math.PI * 2);
  g.fill();
  return c.toDataURL();
}

const file = (key: string, name: string, size: number, status: DraftFile["status"], extra: Partial<DraftFile> = {}): DraftFile => ({
  key,
  name,
  size,
  mime: "",
  isImage: false,
  status,
  ...extra,
});

const text =
  state === "empty" || state === "readonly" || state === "blocked"
    ? ""
    : "Summarise the attached quarterly report and compare it with last year's figures.";
const files: DraftFile[] =
  state === "files"
    ? [
        file("f1", "quarterly-report-2025.pdf", 3_481_221, "done", { attachmentId: "A1" }),
        file("f2", "revenue.xlsx", 84_112, "uploading"),
        file("f3", "notes.md", 2_048, "waiting"),
        file("f4", "presentation-final.pptx", 12_582_912, "error", { errorKey: "uploadFileStatusFailed", errorText: "HTTP 500", retryable: true }),
        file("f5", "chart.png", 221_003, "done", { isImage: true, previewUrl: thumb(), attachmentId: "A5" }),
        file("f6", "photo.jpg", 1_221_003, "error", { isImage: true, previewUrl: thumb(), errorKey: "uploadFileStatusFailed", retryable: true }),
      ]
    : [];
useComposer.setState({
  drafts: text || files.length ? { S1: { text, files } } : {},
  voice:
    state === "recording"
      ? { phase: "recording", level: 0.55, samples: 16000 * 7.4 }
      : state === "transcribing"
        ? { phase: "transcribing", level: 0, samples: 0 }
        : { phase: "idle", level: 0, samples: 0 },
});

function Page() {
  return (
    <div style={{ display: "flex", flexDirection: "column", justifyContent: "flex-end", height: "100vh", boxSizing: "border-box", padding: "24px 24px 18px", background: "var(--bg)" }}>
      <Composer
        sessionId="S1"
        readOnly={state === "readonly"}
        blocked={
          state === "blocked"
            ? { title: locale === "zh-CN" ? "云端存储空间已满，同步已暂停" : "Cloud storage is full; syncing is paused" }
            : null
        }
        answers={state === "empty" || state === "streaming" ? [{ usage: { input_tokens: 1200, cache_read_input_tokens: 18_000, output_tokens: 640 }, durationMs: 9_800 }] : undefined}
      />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
