// Microphone capture for voice input: one channel with echo cancellation
// and noise suppression, collected as float samples and handed back
// resampled to 16 kHz. Reports the loudness and the length after every
// block of audio and stops taking audio at MAX_SAMPLES (120 s at 16 kHz),
// calling onLimit once. Owned by the voice-input controller; main thread.
import { RECORDING_RATE, resample } from "./wav";

export const MAX_SAMPLES = 1_920_000;

export interface RecorderEvents {
  onLevel?: (level: number, samples: number) => void;
  onLimit?: () => void;
}

// Root mean square of a block, scaled so that ordinary speech nears 1.
export function levelOf(block: Float32Array): number {
  if (block.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
  return Math.min(1, Math.sqrt(sum / block.length) * 4);
}

// Raw samples at `rate` counted as samples at 16 kHz.
export function samplesAt16k(raw: number, rate: number): number {
  return Math.floor((raw * RECORDING_RATE) / rate);
}

export class Recorder {
  private ctx: AudioContext | null = null;
  private stream: MediaStream | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private node: ScriptProcessorNode | null = null;
  private chunks: Float32Array[] = [];
  private raw = 0;
  private rate = RECORDING_RATE;
  private full = false;

  constructor(private readonly events: RecorderEvents = {}) {}

  // Must be called from the user's click: the audio context is made before
  // the first await so that the browser lets it run.
  async start(): Promise<void> {
    this.ctx = makeContext(RECORDING_RATE);
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, sampleRate: RECORDING_RATE, echoCancellation: true, noiseSuppression: true },
      });
      if (!this.ctx) throw new DOMException("cancelled", "AbortError");
      try {
        this.source = this.ctx.createMediaStreamSource(this.stream);
      } catch {
        // Some engines cannot feed a microphone into a context of another
        // rate: capture at the context's own rate and resample at the end.
        void this.ctx.close();
        this.ctx = makeContext(undefined);
        this.source = this.ctx.createMediaStreamSource(this.stream);
      }
      this.rate = this.ctx.sampleRate;
      this.node = this.ctx.createScriptProcessor(4096, 1, 1);
      this.node.onaudioprocess = (e) => this.take(e.inputBuffer.getChannelData(0));
      this.source.connect(this.node);
      this.node.connect(this.ctx.destination); // the node runs only while connected; it outputs silence
      if (this.ctx.state === "suspended") await this.ctx.resume();
    } catch (e) {
      this.release();
      throw e;
    }
  }

  private take(block: Float32Array): void {
    if (this.full || !this.ctx) return;
    const limitRaw = Math.ceil((MAX_SAMPLES * this.rate) / RECORDING_RATE);
    const piece = block.subarray(0, Math.max(0, Math.min(block.length, limitRaw - this.raw)));
    this.chunks.push(piece.slice());
    this.raw += piece.length;
    this.events.onLevel?.(levelOf(piece), Math.min(MAX_SAMPLES, samplesAt16k(this.raw, this.rate)));
    if (this.raw >= limitRaw) {
      this.full = true;
      this.events.onLimit?.();
    }
  }

  // Ends the capture and answers the recording at 16 kHz (at most MAX_SAMPLES).
  stop(): Float32Array {
    const all = new Float32Array(this.raw);
    let off = 0;
    for (const c of this.chunks) {
      all.set(c, off);
      off += c.length;
    }
    const rate = this.rate;
    this.release();
    const out = resample(all, rate, RECORDING_RATE);
    return out.length > MAX_SAMPLES ? out.subarray(0, MAX_SAMPLES) : out;
  }

  // Ends the capture and drops what was recorded.
  cancel(): void {
    this.release();
  }

  private release(): void {
    if (this.node) {
      this.node.onaudioprocess = null;
      this.node.disconnect();
    }
    this.source?.disconnect();
    this.stream?.getTracks().forEach((tr) => tr.stop());
    if (this.ctx && this.ctx.state !== "closed") void this.ctx.close().catch(() => undefined);
    this.node = null;
    this.source = null;
    this.stream = null;
    this.ctx = null;
    this.chunks = [];
    this.raw = 0;
  }
}

function makeContext(rate: number | undefined): AudioContext {
  if (rate !== undefined) {
    try {
      return new AudioContext({ sampleRate: rate });
    } catch {
      // fall through to the device's rate
    }
  }
  return new AudioContext();
}
