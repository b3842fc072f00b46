// Read-aloud of answers: one at a time. Starting one stops the current
// one; so do a send, a stop, a change of the open session, and a click on
// the answer being read. The text is posted with the chosen voice; the
// 24 kHz PCM stream is played while it arrives. The store
// src/stores/readaloud.ts says which answer is read and whether it is still
// loading or playing.
import { synthesize } from "../api/llm";
import { useApp } from "../stores/app";
import { usePrefs } from "../stores/prefs";
import { useReadAloud } from "../stores/readaloud";
import { showToast } from "../stores/toast";
import { speechErrorToast } from "./errors";
import { PcmAssembler, SPEECH_RATE } from "./pcm";
import { PcmPlayer } from "./pcm_player";

interface Reading {
  messageId: string;
  ctl: AbortController;
  player: PcmPlayer | null;
  unsubscribe: () => void;
}

let current: Reading | null = null;

// Starts reading the answer, or stops it when it is the one being read.
// Call it from the click itself: the audio output is opened right away.
export function toggleReadAloud(messageId: string, text: string): void {
  if (current?.messageId === messageId) stopReadAloud();
  else void startReadAloud(messageId, text);
}

export function stopReadAloud(): void {
  const r = current;
  if (!r) return;
  current = null;
  r.unsubscribe();
  r.ctl.abort();
  r.player?.close();
  useReadAloud.setState({ messageId: null, phase: "idle" });
}

export async function startReadAloud(messageId: string, text: string): Promise<void> {
  stopReadAloud();
  const activeAtStart = useApp.getState().activeId;
  const reading: Reading = {
    messageId,
    ctl: new AbortController(),
    player: null,
    unsubscribe: useApp.subscribe((s) => {
      if (s.activeId !== activeAtStart && current === reading) stopReadAloud();
    }),
  };
  current = reading;
  useReadAloud.setState({ messageId, phase: "loading" });
  const mine = () => current === reading;
  try {
    reading.player = new PcmPlayer(SPEECH_RATE);
    const prefs = usePrefs.getState();
    const stream = await synthesize(
      { text, voice: prefs.ttsVoice },
      { keyMarker: prefs.apiKey, signal: reading.ctl.signal },
    );
    const pcm = new PcmAssembler();
    for await (const chunk of stream) {
      if (!mine()) return;
      const samples = pcm.push(chunk);
      if (samples.length === 0) continue;
      reading.player.play(samples);
      if (useReadAloud.getState().phase !== "playing") useReadAloud.setState({ phase: "playing" });
    }
    if (!mine()) return;
    reading.player.finish();
    await reading.player.done;
    if (mine()) stopReadAloud();
  } catch (err) {
    if (!mine()) return;
    stopReadAloud();
    const toast = speechErrorToast(err);
    showToast({ ...toast, type: "error" });
  }
}
