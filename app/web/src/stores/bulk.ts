// The serial queue of bulk operations (archive import, restore, delete all): one
// runs at a time, in the order they were asked for, so the two never
// overlap. `running` names the operation under way, for the buttons that
// must wait.
import { create } from "zustand";

export type BulkKind = "import" | "restore" | "deleteAll";

interface BulkState {
  running: BulkKind | null;
  queued: number;
}

export const useBulk = create<BulkState>(() => ({ running: null, queued: 0 }));

let tail: Promise<unknown> = Promise.resolve();

export function enqueueBulk<T>(kind: BulkKind, work: () => Promise<T>): Promise<T> {
  useBulk.setState((s) => ({ queued: s.queued + 1 }));
  const run = tail.then(async () => {
    useBulk.setState({ running: kind });
    try {
      return await work();
    } finally {
      useBulk.setState((s) => ({ running: null, queued: s.queued - 1 }));
    }
  });
  tail = run.catch(() => undefined);
  return run;
}
