// Voice input: one recording at a time, from the microphone button's first
// click to the second (or the 120-second limit), then transcription through
// the LLM pass-through; the trimmed text goes to the composer that started
// the recording. Clicking while the microphone opens or while transcribing
// cancels. Starting an archive import or switching
// sessions cancels a recording. The phase,
// level and length are in the composer store (`voice`).
import { transcribe } from "../api/llm";
import { useApp } from "../stores/app";
import { resetVoice, setVoice, useComposer } from "../stores/composer";
import { usePrefs } from "../stores/prefs";
import { showToast } from "../stores/toast";
import { microphoneErrorKey } from "./errors";
import { Recorder } from "./recorder";
import { encodeWav } from "./wav";

// Voice input needs a secure context (the page on 127.0.0.1 is one) and
// microphone access.
export function voiceInputAvailable(): boolean {
  if (typeof window === "undefined" || !window.isSecureContext) return false;
  return typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function";
}

type Insert = (text: string) => void;

let recorder: Recorder | null = null;
let insertText: Insert | null = null;
let transcription: AbortController | null = null;
// Bumped by every start and cancel, so that a late answer of an older
// attempt is ignored.
let attempt = 0;

export function toggleVoiceInput(insert: Insert): void {
  switch (useComposer.getState().voice.phase) {
    case "idle":
      void startRecording(insert);
      return;
    case "recording":
      void finishRecording();
      return;
    default:
      cancelVoiceInput();
  }
}

async function startRecording(insert: Insert): Promise<void> {
  if (!voiceInputAvailable()) return;
  const mine = ++attempt;
  insertText = insert;
  setVoice({ phase: "starting", level: 0, samples: 0 });
  const rec = new Recorder({
    onLevel: (level, samples) => {
      if (mine === attempt) setVoice({ level, samples });
    },
    onLimit: () => {
      if (mine !== attempt) return;
      showToast({ key: "voiceInputLimitReached" });
      void finishRecording();
    },
  });
  recorder = rec;
  try {
    await rec.start();
  } catch (err) {
    if (mine !== attempt) return;
    recorder = null;
    resetVoice();
    showToast({ key: microphoneErrorKey(err), type: "error" });
    return;
  }
  if (mine !== attempt) {
    rec.cancel();
    return;
  }
  setVoice({ phase: "recording" });
}

// Ends the recording and transcribes it.
async function finishRecording(): Promise<void> {
  const rec = recorder;
  if (!rec) return;
  recorder = null;
  const mine = attempt;
  const samples = rec.stop();
  if (samples.length === 0) {
    resetVoice();
    showToast({ key: "voiceInputEmpty" });
    return;
  }
  setVoice({ phase: "transcribing", level: 0 });
  const ctl = new AbortController();
  transcription = ctl;
  try {
    const wav = new Blob([encodeWav(samples) as Uint8Array<ArrayBuffer>], { type: "audio/wav" });
    const text = (await transcribe(wav, { keyMarker: usePrefs.getState().apiKey, signal: ctl.signal })).trim();
    if (mine !== attempt) return;
    if (text === "") showToast({ key: "voiceInputEmpty" });
    else insertText?.(text);
  } catch {
    if (mine !== attempt || ctl.signal.aborted) return;
    showToast({ key: "voiceInputFailed", type: "error" });
  } finally {
    if (mine === attempt) {
      transcription = null;
      insertText = null;
      resetVoice();
    }
  }
}

// Drops a recording (nothing is transcribed) or abandons a transcription.
export function cancelVoiceInput(): void {
  attempt++;
  recorder?.cancel();
  recorder = null;
  transcription?.abort();
  transcription = null;
  insertText = null;
  resetVoice();
}

// An archive import takes the page over, and a switch to another session
// (or the new chat) leaves the draft the recording was meant for: either
// cancels a running recording or transcription. (Watched here, not in the
// composer, which is mounted afresh for every session.)
useApp.subscribe((s, prev) => {
  if (useComposer.getState().voice.phase === "idle") return;
  if ((s.importingHistory && !prev.importingHistory) || s.activeId !== prev.activeId) cancelVoiceInput();
});
