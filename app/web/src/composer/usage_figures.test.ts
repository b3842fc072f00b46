import { describe, expect, it } from "vitest";
import { lastUsageFigures, usageFigures } from "./usage_figures";

describe("usageFigures", () => {
  it.each([
    ["speed rounds output tokens per second", { output_tokens: 250, input_tokens: 100 }, 2000, { tokensPerSecond: 125, cachePercent: 0, contextPercent: 0 }],
    ["no duration gives speed 0", { output_tokens: 250, input_tokens: 100 }, undefined, { tokensPerSecond: 0, cachePercent: 0, contextPercent: 0 }],
    ["zero duration gives speed 0", { output_tokens: 250 }, 0, { tokensPerSecond: 0, cachePercent: 0, contextPercent: 0 }],
    ["speed rounds half up", { output_tokens: 7 }, 2000, { tokensPerSecond: 4, cachePercent: 0, contextPercent: 0 }],
    [
      "cache share counts all three kinds of input",
      { input_tokens: 1000, cache_creation_input_tokens: 2000, cache_read_input_tokens: 7000, output_tokens: 0 },
      1000,
      { tokensPerSecond: 0, cachePercent: 70, contextPercent: 1 },
    ],
    [
      "context share of a million tokens",
      { input_tokens: 200_000, cache_read_input_tokens: 50_000, output_tokens: 5_000 },
      1000,
      { tokensPerSecond: 5000, cachePercent: 20, contextPercent: 25.5 },
    ],
    ["context share is capped at 100", { input_tokens: 1_500_000, output_tokens: 1 }, 1000, { tokensPerSecond: 1, cachePercent: 0, contextPercent: 100 }],
    ["missing members count as zero", {}, 1000, { tokensPerSecond: 0, cachePercent: 0, contextPercent: 0 }],
  ])("%s", (_n, usage, durationMs, want) => {
    expect(usageFigures(usage, durationMs)).toEqual(want);
  });
});

describe("lastUsageFigures", () => {
  it("takes the last answer that has usage", () => {
    const got = lastUsageFigures([
      { usage: { output_tokens: 10 }, durationMs: 1000 },
      { usage: { output_tokens: 40 }, durationMs: 2000 },
      { durationMs: 5000 },
      { usage: {} },
    ]);
    expect(got?.tokensPerSecond).toBe(20);
  });

  it("is null when no answer has usage", () => {
    expect(lastUsageFigures([{}, { usage: {} }])).toBeNull();
    expect(lastUsageFigures([])).toBeNull();
  });
});
