// The line of figures under the composer, taken from the last answer on the
// visible path that has usage: output speed, share of input read from the
// cache, and share of the context window used. Pure.
import type { Usage } from "../api/types";

export interface UsageFigures {
  tokensPerSecond: number; // rounded; 0 without a duration
  cachePercent: number; // 0..100, rounded to one decimal
  contextPercent: number; // 0..100, rounded to one decimal
}

// Size of the context window the context share is measured against.
export const CONTEXT_TOKENS = 1_000_000;

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

function round1(v: number): number {
  return Math.round(v * 10) / 10;
}

export function usageFigures(usage: Usage, durationMs: number | undefined): UsageFigures {
  const output = num(usage.output_tokens);
  const plain = num(usage.input_tokens);
  const created = num(usage.cache_creation_input_tokens);
  const read = num(usage.cache_read_input_tokens);
  const input = plain + created + read;
  const seconds = num(durationMs) / 1000;
  return {
    tokensPerSecond: seconds > 0 ? Math.round(output / seconds) : 0,
    cachePercent: input > 0 ? round1((read / input) * 100) : 0,
    contextPercent: Math.min(100, round1(((input + output) / CONTEXT_TOKENS) * 100)),
  };
}

// One answer as the figures need it; `usage` absent when the answer has none.
export interface AnswerUsage {
  usage?: Usage;
  durationMs?: number;
}

// The figures of the last answer in `answers` (the visible path, in order)
// that has usage; null when none has.
export function lastUsageFigures(answers: readonly AnswerUsage[]): UsageFigures | null {
  for (let i = answers.length - 1; i >= 0; i--) {
    const u = answers[i].usage;
    if (u && Object.keys(u).length > 0) return usageFigures(u, answers[i].durationMs);
  }
  return null;
}
