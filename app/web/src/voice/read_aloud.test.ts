import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { TTS_PATH } from "../api/llm";
import { useFakeServer, json, until } from "../composer/testing/fake_server";
import { useApp } from "../stores/app";
import { usePrefs } from "../stores/prefs";
import { useReadAloud, type ReadAloudState } from "../stores/readaloud";
import { useToast } from "../stores/toast";
import { startReadAloud, stopReadAloud, toggleReadAloud } from "./read_aloud";
import { FakeAudioContext, installFakeAudio } from "./testing/fake_audio";

const server = useFakeServer();
let restoreAudio: () => void;

beforeAll(async () => {
  restoreAudio = installFakeAudio();
});
afterAll(async () => {
  restoreAudio();
});

let phases: string[] = [];
let unsubscribe: () => void;
beforeEach(() => {
  usePrefs.setState({ apiKey: "managed-by-chatsvr", ttsVoice: "tide" });
  useApp.setState({ activeId: "S1" });
  useToast.setState({ current: null });
  FakeAudioContext.instances = [];
  phases = [];
  unsubscribe = useReadAloud.subscribe((s: ReadAloudState) => phases.push(`${s.messageId ?? "-"}:${s.phase}`));
});
afterEach(() => {
  stopReadAloud();
  unsubscribe();
});

function pcmBytes(samples: number[]): Buffer {
  const b = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => b.writeInt16LE(s, i * 2));
  return b;
}

// Streams the bytes in the given piece sizes with a pause between pieces.
function streamPcm(bytes: Buffer, sizes: number[], endAfter = true) {
  server.on("POST", TTS_PATH, async (_r, res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    let off = 0;
    for (const n of sizes) {
      res.write(bytes.subarray(off, off + n));
      off += n;
      await new Promise((r) => setTimeout(r, 15));
    }
    if (endAfter) res.end();
  });
}

describe("read-aloud", () => {
  it("plays the stream while it arrives: loading, playing, then idle", async () => {
    const samples = Array.from({ length: 500 }, (_, i) => ((i * 97) % 2000) - 1000);
    const bytes = pcmBytes(samples);
    streamPcm(bytes, [301, 1, 250, 447, 1]); // odd sizes split samples across pieces
    await startReadAloud("T1", "# Title\nSome **answer** text");
    expect(phases[0]).toBe("T1:loading");
    expect(phases).toContain("T1:playing");
    expect(phases.at(-1)).toBe("-:idle");
    expect(useReadAloud.getState()).toEqual({ messageId: null, phase: "idle" });

    const ctx = FakeAudioContext.instances[0];
    const played = ctx.played.flatMap((p) => Array.from(p.samples));
    expect(played.map((v) => Math.round(v * 32768))).toEqual(samples);
    expect(ctx.played.every((p) => p.rate === 24000)).toBe(true);
    // pieces are queued one after the other
    for (let i = 1; i < ctx.played.length; i++) {
      const prev = ctx.played[i - 1];
      expect(ctx.played[i].at).toBeCloseTo(prev.at + prev.samples.length / 24000, 9);
    }
    expect(ctx.state).toBe("closed");

    const [req] = server.find("POST", TTS_PATH);
    expect(JSON.parse(req.body.toString())).toEqual({
      text: "# Title\nSome **answer** text",
      voice_id: "tide",
      format: "pcm",
      filter_markdown: true,
    });
    expect(req.headers.authorization).toBe("Bearer managed-by-chatsvr");
  });

  it("clicking the answer being read stops it and ends the download", async () => {
    streamPcm(pcmBytes([1, 2, 3, 4]), [8], false); // the stream stays open
    toggleReadAloud("T1", "text");
    await until(() => useReadAloud.getState().phase === "playing");
    toggleReadAloud("T1", "text");
    expect(useReadAloud.getState()).toEqual({ messageId: null, phase: "idle" });
    await until(() => server.requests[0].aborted);
    expect(FakeAudioContext.instances[0].state).toBe("closed");
  });

  it("starting another answer stops the current one", async () => {
    streamPcm(pcmBytes([1, 2, 3, 4]), [8], false);
    toggleReadAloud("T1", "first");
    await until(() => useReadAloud.getState().phase === "playing");
    toggleReadAloud("T2", "second");
    expect(useReadAloud.getState()).toEqual({ messageId: "T2", phase: "loading" });
    await until(() => server.requests.length === 2 && server.requests[0].aborted);
    expect(FakeAudioContext.instances[0].state).toBe("closed");
    await until(() => useReadAloud.getState().phase === "playing");
    expect(useReadAloud.getState().messageId).toBe("T2");
  });

  it("switching the open session stops reading", async () => {
    streamPcm(pcmBytes([1, 2]), [4], false);
    toggleReadAloud("T1", "text");
    await until(() => useReadAloud.getState().phase === "playing");
    useApp.setState({ activeId: "S2" });
    expect(useReadAloud.getState().phase).toBe("idle");
    await until(() => server.requests[0].aborted);
  });

  it.each([
    [400, { error: { message: "no voice" } }, { key: "ttsUnavailable" }],
    [401, { error: { message: "bad key" } }, { key: "apiKeyInvalidRetry" }],
    [402, { error: { message: "pay" } }, { key: "insufficientBalance" }],
    [429, { error: { message: "slow" } }, { key: "rateLimited" }],
    [503, { error: { message: "down" } }, { key: "ttsFailed" }],
    [200, { error: { message: "text is empty" } }, { text: "text is empty" }],
  ])("a %d answer shows %o and ends reading", async (status, body, toast) => {
    server.on("POST", TTS_PATH, (_r, res) => json(res, status, body));
    await startReadAloud("T1", "text");
    expect(useToast.getState().current).toMatchObject({ ...toast, type: "error" });
    expect(useReadAloud.getState()).toEqual({ messageId: null, phase: "idle" });
  });
});
