// The read-aloud action of an answer: a speaker while idle, a spinner while
// the audio loads, a stop square while it plays. Clicking the answer that
// is read stops it; clicking another answer switches to it.
import { t } from "../i18n";
import { SpeakerIcon, StopIcon } from "../composer/icons";
import { readAloudPhaseOf, useReadAloud } from "../stores/readaloud";
import { toggleReadAloud } from "./read_aloud";
import "./voice.css";

export interface ReadAloudButtonProps {
  messageId: string;
  text: string;
  className?: string;
}

export function ReadAloudButton({ messageId, text, className }: ReadAloudButtonProps) {
  const phase = useReadAloud((s) => readAloudPhaseOf(s, messageId));
  const label = phase === "idle" ? t("ttsReadAloud") : phase === "loading" ? t("ttsLoading") : t("ttsStop");
  return (
    <button
      type="button"
      className={`vc-read ${className ?? ""}`}
      data-phase={phase}
      aria-label={phase === "idle" ? label : `${label} (${t("ttsStop")})`}
      aria-pressed={phase !== "idle"}
      title={label}
      onClick={() => toggleReadAloud(messageId, text)}
    >
      {phase === "loading" ? <span className="cmp-spinner" /> : phase === "playing" ? <StopIcon /> : <SpeakerIcon />}
    </button>
  );
}
