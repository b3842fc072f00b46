// Gapless playback of PCM that arrives in pieces: every piece becomes an
// audio buffer scheduled right after the previous one on one audio
// context. `finish` says no more pieces come; `done` resolves once the last
// scheduled piece has played (at once when nothing was scheduled). `close`
// stops everything. Main thread; one player per read-aloud.

// Head start given to the first piece (and after an underrun), in seconds,
// so that scheduling never lands in the past.
const LEAD = 0.05;

export class PcmPlayer {
  private readonly ctx: AudioContext;
  private readonly sources = new Set<AudioBufferSourceNode>();
  private nextTime = 0;
  private finished = false;
  private closed = false;
  private resolveDone!: () => void;
  readonly done: Promise<void>;

  // Must be made from the user's click, so that the browser lets the
  // context play.
  constructor(private readonly rate: number) {
    this.ctx = new AudioContext();
    if (this.ctx.state === "suspended") void this.ctx.resume().catch(() => undefined);
    this.done = new Promise((resolve) => (this.resolveDone = resolve));
  }

  // Schedules samples in -1..1 at the player's rate.
  play(samples: Float32Array): void {
    if (this.closed || samples.length === 0) return;
    const buf = this.ctx.createBuffer(1, samples.length, this.rate);
    buf.getChannelData(0).set(samples);
    const src = this.ctx.createBufferSource();
    src.buffer = buf;
    src.connect(this.ctx.destination);
    const now = this.ctx.currentTime;
    const at = this.nextTime < now + 0.005 ? now + LEAD : this.nextTime;
    src.onended = () => {
      this.sources.delete(src);
      this.settle();
    };
    this.sources.add(src);
    src.start(at);
    this.nextTime = at + samples.length / this.rate;
  }

  get scheduled(): number {
    return this.sources.size;
  }

  finish(): void {
    this.finished = true;
    this.settle();
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const s of this.sources) {
      s.onended = null;
      try {
        s.stop();
      } catch {
        // not started yet or already ended
      }
    }
    this.sources.clear();
    void this.ctx.close().catch(() => undefined);
    this.resolveDone();
  }

  private settle(): void {
    if (this.finished && this.sources.size === 0) this.resolveDone();
  }
}
