// A first-in, first-out queue of uploads that runs at most `limit` of them
// at the same time. Each job has a key chosen by the caller; a job can be
// cancelled while it waits (it never starts) or while it runs (its signal
// is aborted and its outcome is dropped). The queue reports starts and
// outcomes through the callbacks; it knows nothing about what a job does.
// Single-threaded: lives on the page's main thread.

export type UploadRunner<I, R> = (input: I, signal: AbortSignal) => Promise<R>;

export interface QueueCallbacks<R> {
  onStart?: (key: string) => void;
  onDone?: (key: string, result: R) => void;
  onError?: (key: string, error: unknown) => void;
}

interface Waiting<I> {
  key: string;
  input: I;
}

export class UploadQueue<I, R> {
  private readonly waiting: Waiting<I>[] = [];
  private readonly running = new Map<string, AbortController>();

  constructor(
    private readonly limit: number,
    private readonly run: UploadRunner<I, R>,
    private readonly callbacks: QueueCallbacks<R> = {},
  ) {}

  // Queues a job; it starts at once when fewer than `limit` run. A key that
  // is already queued or running is cancelled first, so that adding again
  // (a retry) never runs two jobs under one key.
  add(key: string, input: I): void {
    this.cancel(key);
    this.waiting.push({ key, input });
    this.pump();
  }

  // Drops a waiting job or aborts a running one; no callback follows for it.
  cancel(key: string): void {
    const i = this.waiting.findIndex((w) => w.key === key);
    if (i >= 0) this.waiting.splice(i, 1);
    const ctl = this.running.get(key);
    if (ctl) {
      this.running.delete(key);
      ctl.abort();
      this.pump();
    }
  }

  isRunning(key: string): boolean {
    return this.running.has(key);
  }

  isWaiting(key: string): boolean {
    return this.waiting.some((w) => w.key === key);
  }

  get runningCount(): number {
    return this.running.size;
  }

  get waitingCount(): number {
    return this.waiting.length;
  }

  private pump(): void {
    while (this.running.size < this.limit && this.waiting.length > 0) {
      const job = this.waiting.shift()!;
      this.start(job);
    }
  }

  private start({ key, input }: Waiting<I>): void {
    const ctl = new AbortController();
    this.running.set(key, ctl);
    this.callbacks.onStart?.(key);
    let promise: Promise<R>;
    try {
      promise = this.run(input, ctl.signal);
    } catch (e) {
      promise = Promise.reject(e);
    }
    // Only the job that still owns its key reports; a cancelled one (or one
    // replaced by a retry under the same key) ends silently.
    const current = () => this.running.get(key) === ctl;
    promise.then(
      (result) => {
        if (!current()) return;
        this.running.delete(key);
        this.callbacks.onDone?.(key, result);
        this.pump();
      },
      (err: unknown) => {
        if (!current()) return;
        this.running.delete(key);
        this.callbacks.onError?.(key, err);
        this.pump();
      },
    );
  }
}
