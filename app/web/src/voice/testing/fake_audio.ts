// Test helper: a stand-in for the Web Audio objects that read-aloud and the
// recorder use, installed as the global AudioContext. It records what is
// scheduled; a scheduled source "plays" for a moment and then ends.
// Used only by tests.

export interface PlayedSource {
  samples: Float32Array;
  rate: number;
  at: number;
  stopped: boolean;
}

export class FakeAudioContext {
  static instances: FakeAudioContext[] = [];
  static endDelayMs = 1;
  // When set, a microphone cannot feed a context whose rate is not the
  // device's own 48 kHz (as in some engines).
  static deviceRateOnly = false;
  readonly sampleRate: number;
  state: "running" | "suspended" | "closed" = "running";
  currentTime = 0;
  readonly destination = {};
  readonly played: PlayedSource[] = [];
  processor: { onaudioprocess: ((e: { inputBuffer: { getChannelData: (c: number) => Float32Array } }) => void) | null } | null = null;

  constructor(opts?: { sampleRate?: number }) {
    this.sampleRate = opts?.sampleRate ?? 48000;
    FakeAudioContext.instances.push(this);
  }

  createBuffer(_channels: number, length: number, rate: number) {
    const data = new Float32Array(length);
    return { length, sampleRate: rate, getChannelData: () => data };
  }

  createBufferSource() {
    const ctx = this;
    const src = {
      buffer: null as null | { getChannelData: (c: number) => Float32Array; sampleRate: number },
      onended: null as null | (() => void),
      connect() {},
      disconnect() {},
      start(at: number) {
        const rec: PlayedSource = { samples: src.buffer!.getChannelData(0).slice(), rate: src.buffer!.sampleRate, at, stopped: false };
        ctx.played.push(rec);
        (src as unknown as { rec: PlayedSource }).rec = rec;
        setTimeout(() => {
          if (!rec.stopped) src.onended?.();
        }, FakeAudioContext.endDelayMs);
      },
      stop() {
        (src as unknown as { rec: PlayedSource }).rec.stopped = true;
      },
    };
    return src;
  }

  createMediaStreamSource() {
    if (FakeAudioContext.deviceRateOnly && this.sampleRate !== 48000) throw new DOMException("rate", "NotSupportedError");
    return { connect() {}, disconnect() {} };
  }

  createScriptProcessor() {
    this.processor = { onaudioprocess: null };
    return Object.assign(this.processor, { connect() {}, disconnect() {} });
  }

  // Feeds a block of microphone audio to the recorder's processor.
  feed(block: Float32Array): void {
    this.processor?.onaudioprocess?.({ inputBuffer: { getChannelData: () => block } });
  }

  resume() {
    this.state = "running";
    return Promise.resolve();
  }

  close() {
    this.state = "closed";
    return Promise.resolve();
  }
}

export function installFakeAudio(): () => void {
  const g = globalThis as unknown as { AudioContext?: unknown };
  const had = g.AudioContext;
  g.AudioContext = FakeAudioContext;
  FakeAudioContext.instances = [];
  FakeAudioContext.deviceRateOnly = false;
  return () => {
    g.AudioContext = had;
  };
}
