import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ASR_PATH } from "../api/llm";
import { useFakeServer, gate, json, multipart, until, type Recorded } from "../composer/testing/fake_server";
import { useApp } from "../stores/app";
import { useComposer } from "../stores/composer";
import { usePrefs } from "../stores/prefs";
import { useToast } from "../stores/toast";
import { MAX_SAMPLES } from "./recorder";
import { FakeAudioContext, installFakeAudio } from "./testing/fake_audio";
import { cancelVoiceInput, toggleVoiceInput } from "./voice_input";

const server = useFakeServer();
let restoreAudio: () => void;
let getUserMedia: ReturnType<typeof vi.fn>;
let stoppedTracks = 0;

beforeAll(async () => {
  restoreAudio = installFakeAudio();
});
afterAll(async () => {
  restoreAudio();
  vi.unstubAllGlobals();
});

beforeEach(() => {
  stoppedTracks = 0;
  getUserMedia = vi.fn(async () => ({ getTracks: () => [{ stop: () => stoppedTracks++ }] }));
  vi.stubGlobal("window", { isSecureContext: true });
  vi.stubGlobal("navigator", { mediaDevices: { getUserMedia } });
  usePrefs.setState({ apiKey: "managed-by-chatsvr" });
  useApp.setState({ importingHistory: false });
  useToast.setState({ current: null });
  FakeAudioContext.instances = [];
  FakeAudioContext.deviceRateOnly = false;
});
afterEach(() => {
  cancelVoiceInput();
});

const phase = () => useComposer.getState().voice.phase;
const mic = () => FakeAudioContext.instances.at(-1)!;

async function startRecording(insert: (t: string) => void) {
  toggleVoiceInput(insert);
  await until(() => phase() === "recording");
}

async function wavOf(req: Recorded): Promise<{ name: string; rate: number; samples: Int16Array }> {
  const file = (await multipart(req)).get("file") as File;
  const buf = new Uint8Array(await file.arrayBuffer());
  const view = new DataView(buf.buffer);
  return {
    name: file.name,
    rate: view.getUint32(24, true),
    samples: new Int16Array(buf.slice(44).buffer),
  };
}

describe("voice input", () => {
  it("records, then transcribes on the second click and inserts the trimmed text", async () => {
    server.on("POST", ASR_PATH, (_r, res) => json(res, 200, { text: "  recognised speech \n" }));
    const inserted: string[] = [];
    await startRecording((t) => inserted.push(t));
    expect(getUserMedia).toHaveBeenCalledWith({
      audio: { channelCount: 1, sampleRate: 16000, echoCancellation: true, noiseSuppression: true },
    });
    mic().feed(new Float32Array(4096).fill(0.5));
    mic().feed(new Float32Array(1000).fill(-0.25));
    expect(useComposer.getState().voice.samples).toBe(5096);
    expect(useComposer.getState().voice.level).toBeGreaterThan(0);
    toggleVoiceInput(() => undefined);
    expect(phase()).toBe("transcribing");
    expect(stoppedTracks).toBe(1);
    await until(() => phase() === "idle");
    expect(inserted).toEqual(["recognised speech"]);
    const [req] = server.find("POST", ASR_PATH);
    const wav = await wavOf(req);
    expect(wav.name).toBe("recording.wav");
    expect(wav.rate).toBe(16000);
    expect(wav.samples.length).toBe(5096);
    expect([wav.samples[0], wav.samples[5095]]).toEqual([16384, -8192]);
  });

  it("resamples to 16 kHz when the microphone only runs at its own rate", async () => {
    FakeAudioContext.deviceRateOnly = true;
    server.on("POST", ASR_PATH, (_r, res) => json(res, 200, { text: "ok" }));
    await startRecording(() => undefined);
    expect(mic().sampleRate).toBe(48000);
    for (let i = 0; i < 12; i++) mic().feed(new Float32Array(4000).fill(0.1));
    expect(useComposer.getState().voice.samples).toBe(16000);
    toggleVoiceInput(() => undefined);
    await until(() => phase() === "idle");
    const wav = await wavOf(server.find("POST", ASR_PATH)[0]);
    expect(wav.rate).toBe(16000);
    expect(wav.samples.length).toBe(16000);
  });

  it("stops by itself at 1,920,000 samples, says so, and transcribes", async () => {
    server.on("POST", ASR_PATH, (_r, res) => json(res, 200, { text: "long speech" }));
    const inserted: string[] = [];
    await startRecording((t) => inserted.push(t));
    const block = new Float32Array(4096).fill(0.01);
    let fed = 0;
    while (phase() === "recording") {
      mic().feed(block);
      fed += block.length;
    }
    expect(fed).toBeGreaterThanOrEqual(MAX_SAMPLES);
    expect(fed - block.length).toBeLessThan(MAX_SAMPLES);
    expect(useToast.getState().current).toMatchObject({ key: "voiceInputLimitReached" });
    await until(() => phase() === "idle");
    expect(inserted).toEqual(["long speech"]);
    const wav = await wavOf(server.find("POST", ASR_PATH)[0]);
    expect(wav.samples.length).toBe(MAX_SAMPLES);
  });

  it("inserts nothing for an empty transcription and says so", async () => {
    server.on("POST", ASR_PATH, (_r, res) => json(res, 200, { text: "   " }));
    const inserted: string[] = [];
    await startRecording((t) => inserted.push(t));
    mic().feed(new Float32Array(1600));
    toggleVoiceInput(() => undefined);
    await until(() => phase() === "idle");
    expect(inserted).toEqual([]);
    expect(useToast.getState().current).toMatchObject({ key: "voiceInputEmpty" });
  });

  it("shows voiceInputFailed when the service fails", async () => {
    server.on("POST", ASR_PATH, (_r, res) => json(res, 500, { error: { message: "asr down" } }));
    await startRecording(() => undefined);
    mic().feed(new Float32Array(1600));
    toggleVoiceInput(() => undefined);
    await until(() => phase() === "idle");
    expect(useToast.getState().current).toMatchObject({ key: "voiceInputFailed", type: "error" });
  });

  it.each([
    ["NotAllowedError", "voiceInputPermissionDenied"],
    ["NotFoundError", "voiceInputNoDevice"],
    ["NotReadableError", "voiceInputFailed"],
  ])("a microphone refused with %s shows %s", async (name, key) => {
    getUserMedia.mockRejectedValueOnce(new DOMException("no", name));
    toggleVoiceInput(() => undefined);
    await until(() => useToast.getState().current !== null);
    expect(useToast.getState().current).toMatchObject({ key, type: "error" });
    expect(phase()).toBe("idle");
    expect(mic().state).toBe("closed");
  });

  it("a click while transcribing cancels: the request is aborted and nothing is inserted", async () => {
    const hold = gate();
    server.on("POST", ASR_PATH, async (_r, res) => {
      await hold.promise;
      json(res, 200, { text: "too late" });
    });
    const inserted: string[] = [];
    await startRecording((t) => inserted.push(t));
    mic().feed(new Float32Array(1600));
    toggleVoiceInput(() => undefined);
    await until(() => server.requests.length === 1);
    toggleVoiceInput(() => undefined);
    expect(phase()).toBe("idle");
    await until(() => server.requests[0].aborted);
    hold.open();
    await new Promise((r) => setTimeout(r, 20));
    expect(inserted).toEqual([]);
    expect(useToast.getState().current).toBeNull();
  });

  // The text must never land in a draft the user has left.
  it.each([
    ["starting an archive import", () => useApp.setState({ importingHistory: true })],
    ["switching to another session", () => useApp.setState({ activeId: "B" })],
    ["going to the new chat", () => useApp.setState({ activeId: null })],
  ])("%s cancels the recording", async (_name, change) => {
    useApp.setState({ activeId: "A" });
    await startRecording(() => undefined);
    mic().feed(new Float32Array(1600));
    change();
    expect(phase()).toBe("idle");
    expect(stoppedTracks).toBe(1);
    await new Promise((r) => setTimeout(r, 20));
    expect(server.requests).toEqual([]);
  });

  it("switching sessions while transcribing drops the text", async () => {
    const held = gate();
    server.on("POST", ASR_PATH, async (_r, res) => {
      await held.promise;
      json(res, 200, { text: "meant for A" });
    });
    useApp.setState({ activeId: "A" });
    const inserted: string[] = [];
    await startRecording((t) => inserted.push(t));
    mic().feed(new Float32Array(1600).fill(0.2));
    toggleVoiceInput(() => undefined);
    await until(() => server.find("POST", ASR_PATH).length === 1);
    useApp.setState({ activeId: "B" });
    held.open();
    await new Promise((r) => setTimeout(r, 30));
    expect(inserted).toEqual([]);
    expect(phase()).toBe("idle");
  });

  it("does nothing outside a secure context", async () => {
    vi.stubGlobal("window", { isSecureContext: false });
    toggleVoiceInput(() => undefined);
    expect(phase()).toBe("idle");
    expect(getUserMedia).not.toHaveBeenCalled();
  });
});
