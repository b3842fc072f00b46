// The microphone button of the composer with its level meter and the
// seconds recorded. First click records, second click transcribes, a click
// while the microphone opens or while transcribing cancels. Disabled
// outside a secure context and while `disabled` (read-only drafts, archive
// import).
import { t } from "../i18n";
import { MicIcon, StopIcon } from "../composer/icons";
import { formatDuration } from "../composer/text";
import { useComposer } from "../stores/composer";
import { RECORDING_RATE } from "./wav";
import { toggleVoiceInput, voiceInputAvailable } from "./voice_input";
import "./voice.css";

export interface VoiceButtonProps {
  onText: (text: string) => void;
  disabled?: boolean;
}

export function VoiceButton({ onText, disabled }: VoiceButtonProps) {
  const voice = useComposer((s) => s.voice);
  const available = voiceInputAvailable();
  const phase = voice.phase;
  const label = !available
    ? t("voiceInputUnavailable")
    : phase === "recording"
      ? t("voiceInputStop")
      : phase === "transcribing"
        ? t("voiceInputTranscribing")
        : t("voiceInputStart");
  const off = !available || (!!disabled && phase === "idle");
  return (
    <div className={`vc-input vc-${phase}`} data-phase={phase}>
      {phase === "recording" && (
        <span className="vc-meter" aria-hidden="true">
          {[0.35, 0.7, 1, 0.7, 0.35].map((w, i) => (
            <span key={i} className="vc-bar" style={{ transform: `scaleY(${0.15 + 0.85 * Math.min(1, voice.level * w * 1.6)})` }} />
          ))}
        </span>
      )}
      {phase === "recording" && (
        <span className="vc-time" aria-live="off">
          {formatDuration(voice.samples / RECORDING_RATE)}
        </span>
      )}
      <button
        type="button"
        className="cmp-tool vc-button"
        onClick={() => toggleVoiceInput(onText)}
        disabled={off}
        aria-label={label}
        aria-pressed={phase === "recording"}
        title={label}
      >
        {phase === "transcribing" || phase === "starting" ? (
          <span className="cmp-spinner" />
        ) : phase === "recording" ? (
          <StopIcon />
        ) : (
          <MicIcon />
        )}
      </button>
    </div>
  );
}
