// Drawing what is visible first. A long conversation is mounted as one row
// per message, but only the last rows and the rows that come near the
// viewport are drawn in full; every other row is a placeholder of about
// its height that holds the message's plain text hidden "until found", so
// that the browser's search in page finds it (and reveals it, which brings
// the row into view and so gets it drawn). A drawn row left far from the
// viewport goes back to a placeholder of the height it measured
// (conversation_row.tsx).
//
// This module holds the parts without React: which rows are drawn at
// mount, the placeholder's height and text, and the queue that draws the
// rows near the viewport a few per frame, nearest first, within a time
// budget per frame, so that scrolling keeps its frame rate.
import type { Message } from "../session/convert";

// Rows drawn at once when a conversation opens: the last turn, and the
// turns before it that fill the screen, three turns at most.
export const TAIL_ROWS = 6;
// Rows around a version switch drawn at once: the switched question and
// what follows it on screen.
const AROUND_SWITCH_BEFORE = 2;
const AROUND_SWITCH_AFTER = 10;

// The first row of the tail drawn at mount: rows from the end of
// `messages` until their placeholders fill `viewPx`, at least the last two
// (a question and its answer) and at most TAIL_ROWS. Only what is on
// screen is drawn in the task that opens a conversation; the rows above
// follow in the next frames as they come near the viewport.
export function tailFrom(messages: readonly Message[], viewPx: number): number {
  const n = messages.length;
  let from = n;
  let px = 0;
  while (from > 0 && n - from < TAIL_ROWS && (n - from < 2 || px < viewPx)) {
    from--;
    px += placeholderHeight(messages[from]) + ROW_GAP_PX;
  }
  return from;
}

// Whether the row at `index` is drawn as soon as it is mounted: the tail of
// the conversation from `drawFrom` (tailFrom), and the rows at and after a
// version switch that is being kept in place (`switchIndex`, or null).
export function drawnAtMount(index: number, drawFrom: number, switchIndex: number | null): boolean {
  if (index >= drawFrom) return true;
  return switchIndex !== null && index >= switchIndex - AROUND_SWITCH_BEFORE && index <= switchIndex + AROUND_SWITCH_AFTER;
}

// ---- placeholders ----

const CITATION_MARK = /\[citation:\d+\]/g;
const plainCache = new WeakMap<Message, string>();

// The text a placeholder holds for search in page: the question as typed,
// or the text blocks of an answer (its Markdown source without citation
// marks) followed by its thinking. Cached per message object.
export function placeholderText(m: Message): string {
  const hit = plainCache.get(m);
  if (hit !== undefined) return hit;
  let out: string;
  if (m.role === "user") {
    out = m.content;
  } else {
    const text: string[] = [];
    const thinking: string[] = [];
    for (const b of m.blocks) {
      if (b.type === "text" && typeof b.text === "string") text.push(b.text.replace(CITATION_MARK, ""));
      else if (b.type === "thinking" && typeof b.thinking === "string") thinking.push(b.thinking);
    }
    out = [...text, ...thinking].join("\n\n");
  }
  plainCache.set(m, out);
  return out;
}

// Heights of rows measured once drawn, by message id, for the placeholders
// of the same messages when the conversation is opened again. Bounded: the
// oldest entries go first.
const MEASURED_MAX = 5000;
const measured = new Map<string, number>();

export function rememberHeight(id: string, px: number): void {
  if (!(px > 0)) return;
  measured.delete(id);
  measured.set(id, px);
  if (measured.size > MEASURED_MAX) measured.delete(measured.keys().next().value as string);
}

// Characters per line and line heights of the conversation column (about
// 750 px of 15 px text); rough, corrected by the measured height once a
// row has been drawn.
const CHARS_PER_LINE = 85;
const LINE_PX = 26;
const CODE_LINE_PX = 21;
const BLANK_LINE_PX = 10;
const ANSWER_CHROME_PX = 56; // the action row and the margins
const QUESTION_CHROME_PX = 64;

// The placeholder height of a message: what it measured when it was last
// drawn, else an estimate from its text.
export function placeholderHeight(m: Message): number {
  const known = measured.get(m.id);
  if (known !== undefined) return known;
  let px = estimates.get(m);
  if (px === undefined) estimates.set(m, (px = estimateHeight(m)));
  return px;
}

const estimates = new WeakMap<Message, number>();

function estimateHeight(m: Message): number {
  const text = placeholderText(m);
  if (m.role === "user") {
    let lines = 0;
    for (const l of text.split("\n")) lines += Math.max(1, Math.ceil(l.length / (CHARS_PER_LINE * 0.8)));
    return QUESTION_CHROME_PX + lines * 24 + (m.files.length > 0 ? 72 : 0);
  }
  let px = ANSWER_CHROME_PX;
  let inCode = false;
  for (const l of text.split("\n")) {
    if (l.startsWith("```")) {
      inCode = !inCode;
      px += 24;
    } else if (inCode) px += CODE_LINE_PX;
    else if (l.trim() === "") px += BLANK_LINE_PX;
    else px += Math.ceil(l.length / CHARS_PER_LINE) * LINE_PX;
  }
  return Math.round(px);
}

// ---- mounting in steps ----

// Rows mounted when a conversation opens; the ones before them are mounted
// MOUNT_STEP at a time, one step a frame, from the bottom up, so that no
// single task mounts a thousand rows. Until then they are one spacer of
// the placeholders' heights, so that nothing on screen moves when they come.
export const FIRST_MOUNT = 80;
export const MOUNT_STEP = 150;

// The gap between two rows (app.css, .conversation-row + .conversation-row,
// and the same between two groups of rows).
const ROW_GAP_PX = 6;

// The height of the spacer that stands for messages[0..from): their
// placeholders and the gaps up to the first mounted row.
export function spacerHeight(messages: readonly Message[], from: number): number {
  let px = 0;
  for (let i = 0; i < from && i < messages.length; i++) px += placeholderHeight(messages[i]) + ROW_GAP_PX;
  return px;
}

// ---- the draw queue ----

export interface FrameClock {
  next(cb: () => void): void; // runs cb before the next frame
  now(): number; // milliseconds
}

export const browserClock: FrameClock = {
  next: (cb) => void requestAnimationFrame(() => cb()),
  now: () => performance.now(),
};

interface Wanted {
  draw: () => void;
  distance: () => number; // px from the viewport (0 inside it)
  anyDistance: boolean; // runs however far it is (undrawing far rows)
}

// Rows waiting to be drawn. Each frame draws the nearest ones within
// `reach` pixels of the viewport first and stops once `budgetMs` is spent
// (at least one row per frame); the rest wait for the next frame. Rows
// farther than `reach` wait, without frames being run for them, until
// `poke` (the view scrolled or changed) finds them nearer; work wanted with
// `anyDistance` (undrawing a far row) is not held back by the reach. A row
// that leaves the neighbourhood of the viewport before its turn is dropped.
// `frameDone` runs after the draws of each frame, so that what they
// changed can be measured in one pass.
export class DrawQueue {
  private wanted = new Map<string, Wanted>();
  private scheduled = false;

  constructor(
    private readonly clock: FrameClock = browserClock,
    private readonly budgetMs = 8,
    private readonly frameDone: () => void = () => {},
    private readonly reach = Infinity,
  ) {}

  // Looks again in the next frame whether waiting rows came within reach.
  poke(): void {
    this.schedule();
  }

  want(key: string, draw: () => void, distance: () => number, anyDistance = false): void {
    this.wanted.set(key, { draw, distance, anyDistance });
    this.schedule();
  }

  drop(key: string): void {
    this.wanted.delete(key);
  }

  get size(): number {
    return this.wanted.size;
  }

  private schedule(): void {
    if (this.scheduled || this.wanted.size === 0) return;
    this.scheduled = true;
    this.clock.next(() => this.frame());
  }

  private frame(): void {
    this.scheduled = false;
    const start = this.clock.now();
    const order = [...this.wanted.entries()].map(([key, w]) => ({ key, w, d: w.distance() })).sort((a, b) => a.d - b.d);
    let drew = 0;
    let more = false;
    for (const { key, w, d } of order) {
      if (d > this.reach && !w.anyDistance) continue;
      if (drew > 0 && this.clock.now() - start >= this.budgetMs) {
        more = true;
        break;
      }
      if (!this.wanted.has(key)) continue; // dropped by an earlier draw of this frame
      this.wanted.delete(key);
      w.draw();
      drew++;
    }
    this.frameDone();
    if (more) this.schedule();
  }
}

// ---- preparing rows ahead ----

export interface IdleClock {
  // Runs cb when the page is idle; `left` tells the milliseconds of the idle
  // period still left.
  later(cb: (left: () => number) => void): void;
}

export const browserIdle: IdleClock = {
  later: (cb) => {
    if (typeof requestIdleCallback === "function") {
      requestIdleCallback((d) => cb(() => d.timeRemaining()));
      return;
    }
    setTimeout(() => {
      const end = performance.now() + 10;
      cb(() => end - performance.now());
    }, 50);
  },
};

// Rows prepared on each side of a row that is drawn.
export const PREPARE_AROUND = 10;
// The idle time a preparation needs to start: about what parsing one long
// answer takes, so that it does not run into the next frame.
const PREPARE_MIN_IDLE_MS = 10;
// Work per idle callback: a long idle period is still used in slices, so
// that no task of preparation is long.
const PREPARE_SLICE_MS = 16;

// Work that makes drawing a row cheaper (parsing its Markdown), done while
// the page is idle for the placeholders near the rows that get drawn: the
// rows above the screen when a conversation opens, and the next ones while
// the user scrolls. Each row registers its job by its index; a job runs at
// most once.
export class PrepareQueue {
  private readonly jobs = new Map<number, () => void>();
  private readonly done = new WeakSet<() => void>();
  private order: number[] = [];
  private scheduled = false;

  constructor(private readonly clock: IdleClock = browserIdle) {}

  // Registers the job of the row at `index`; returns the function that
  // takes it back.
  register(index: number, job: () => void): () => void {
    this.jobs.set(index, job);
    return () => {
      if (this.jobs.get(index) === job) this.jobs.delete(index);
    };
  }

  // Queues the rows around `index`, nearest first.
  around(index: number): void {
    const near: number[] = [];
    for (let k = 1; k <= PREPARE_AROUND; k++) near.push(index - k, index + k);
    const queued = new Set(near);
    this.order = [...near, ...this.order.filter((i) => !queued.has(i))];
    this.schedule();
  }

  get pending(): number {
    return this.order.filter((i) => this.wants(i)).length;
  }

  private wants(i: number): boolean {
    const job = this.jobs.get(i);
    return job !== undefined && !this.done.has(job);
  }

  private schedule(): void {
    if (this.scheduled || this.order.length === 0) return;
    this.scheduled = true;
    this.clock.later((left) => this.run(left));
  }

  private run(left: () => number): void {
    this.scheduled = false;
    const first = left();
    while (this.order.length > 0 && left() >= PREPARE_MIN_IDLE_MS && first - left() < PREPARE_SLICE_MS) {
      const i = this.order.shift() as number;
      const job = this.jobs.get(i);
      if (job === undefined || this.done.has(job)) continue;
      this.done.add(job);
      job();
    }
    this.order = this.order.filter((i) => this.wants(i));
    this.schedule();
  }
}
