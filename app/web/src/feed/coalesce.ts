// Coalesced work per target: a request runs `run(target)` once, `delayMs`
// after the last request for that target (each request restarts the wait).

export interface Coalescer {
  request(target: string): void;
  // Drops a waiting run of the target (e.g. when it is run at once instead).
  cancel(target: string): void;
  pending(target: string): boolean;
}

export function createCoalescer(delayMs: number, run: (target: string) => void): Coalescer {
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  return {
    request(target) {
      const old = timers.get(target);
      if (old !== undefined) clearTimeout(old);
      timers.set(
        target,
        setTimeout(() => {
          timers.delete(target);
          run(target);
        }, delayMs),
      );
    },
    cancel(target) {
      const old = timers.get(target);
      if (old !== undefined) clearTimeout(old);
      timers.delete(target);
    },
    pending(target) {
      return timers.has(target);
    },
  };
}
