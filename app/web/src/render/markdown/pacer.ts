// The refresh pace of a streaming answer: after each refresh the next one
// may come no sooner than twice the time the previous one took, and no later
// than 2 seconds after it. Text that arrives in between waits.

export const MAX_REFRESH_WAIT_MS = 2000;

export class RefreshPacer {
  private endedAt = -Infinity;
  private took = 0;

  // Records a refresh that started and ended at the given times (ms).
  record(start: number, end: number): void {
    this.endedAt = end;
    this.took = Math.max(0, end - start);
  }

  // How long to wait from `now` before the next refresh (0 = refresh now).
  wait(now: number): number {
    const due = this.endedAt + Math.min(2 * this.took, MAX_REFRESH_WAIT_MS);
    return Math.max(0, due - now);
  }
}
