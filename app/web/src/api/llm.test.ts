import { describe, expect, it } from "vitest";
import { useFakeServer, json, multipart } from "../composer/testing/fake_server";
import { ASR_PATH, LlmError, TTS_PATH, answerText, synthesize, transcribe } from "./llm";

const server = useFakeServer();

const marker = "managed-by-chatsvr";

async function collect(stream: AsyncIterable<Uint8Array>): Promise<number[][]> {
  const out: number[][] = [];
  for await (const c of stream) out.push(Array.from(c));
  return out;
}

describe("transcribe", () => {
  it("posts the recording as part file named recording.wav with the key marker", async () => {
    server.on("POST", ASR_PATH, (_r, res) => json(res, 200, { text: "  hello there \n" }));
    const wav = new Blob([new Uint8Array([82, 73, 70, 70])], { type: "audio/wav" });
    expect(await transcribe(wav, { keyMarker: marker })).toBe("  hello there \n");
    const [req] = server.find("POST", ASR_PATH);
    expect(req.headers.authorization).toBe("Bearer managed-by-chatsvr");
    expect(req.headers["x-language"]).toBeUndefined();
    const form = await multipart(req);
    const file = form.get("file") as File;
    expect(file.name).toBe("recording.wav");
    expect(file.type).toBe("audio/wav");
    expect(Array.from(new Uint8Array(await file.arrayBuffer()))).toEqual([82, 73, 70, 70]);
  });

  it.each([
    [401, { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } }, "invalid x-api-key"],
    [401, { error: { code: "NO_API_KEY", message: "Vantrel API key is not configured" } }, "Vantrel API key is not configured"],
    [502, { error: { code: "UPSTREAM", message: "connection refused" } }, "connection refused"],
  ])("carries status %d and the error message", async (status, body, message) => {
    server.on("POST", ASR_PATH, (_r, res) => json(res, status, body));
    const err = await transcribe(new Blob(["x"]), { keyMarker: marker }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(LlmError);
    expect(err).toMatchObject({ status, message, malformed: false });
  });

  it("treats an answer without a text string as malformed", async () => {
    server.on("POST", ASR_PATH, (_r, res) => json(res, 200, { result: "x" }));
    const err = await transcribe(new Blob(["x"]), { keyMarker: marker }).catch((e: unknown) => e);
    expect(err).toMatchObject({ status: 200, malformed: true, message: '{"result":"x"}' });
  });
});

describe("synthesize", () => {
  it("posts the text with voice, pcm format and markdown filter, and streams the audio pieces", async () => {
    server.on("POST", TTS_PATH, async (_r, res) => {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.write(Buffer.from([1, 2, 3]));
      await new Promise((r) => setTimeout(r, 20));
      res.write(Buffer.from([4, 5]));
      await new Promise((r) => setTimeout(r, 20));
      res.end(Buffer.from([6]));
    });
    const stream = await synthesize({ text: "**Hi**", voice: "tide" }, { keyMarker: marker });
    const pieces = await collect(stream);
    expect(pieces.flat()).toEqual([1, 2, 3, 4, 5, 6]);
    expect(pieces.length).toBeGreaterThan(1);
    const [req] = server.find("POST", TTS_PATH);
    expect(req.headers.authorization).toBe("Bearer managed-by-chatsvr");
    expect(req.headers["content-type"]).toBe("application/json");
    expect(JSON.parse(req.body.toString())).toEqual({ text: "**Hi**", voice_id: "tide", format: "pcm", filter_markdown: true });
  });

  it.each([
    [400, "application/json", JSON.stringify({ error: { message: "voice not available" } }), "voice not available", false],
    [429, "text/plain", "slow down\n", "slow down", false],
    [500, "text/plain", "", "HTTP 500", false],
    [200, "application/json", JSON.stringify({ error: { message: "text too long" } }), "text too long", true],
    [200, "text/plain; charset=utf-8", "not audio", "not audio", true],
  ])("status %d %s gives an error with its text", async (status, type, body, message, malformed) => {
    server.on("POST", TTS_PATH, (_r, res) => {
      res.writeHead(status, { "Content-Type": type });
      res.end(body);
    });
    const err = await synthesize({ text: "x", voice: "stella" }, { keyMarker: marker }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(LlmError);
    expect(err).toMatchObject({ status, message, malformed });
  });

  it("stops the download when the reader leaves early", async () => {
    let closed = false;
    server.on("POST", TTS_PATH, (_r, res) => {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.write(Buffer.from([1, 2]));
      res.on("close", () => (closed = true));
      // never ends by itself
    });
    const stream = await synthesize({ text: "x", voice: "stella" }, { keyMarker: marker });
    for await (const c of stream) {
      expect(Array.from(c)).toEqual([1, 2]);
      break;
    }
    const end = Date.now() + 2000;
    while (!closed && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
    expect(closed).toBe(true);
  });

  it("reports a failed connection with status 0", async () => {
    // Nothing listens on port 1.
    const installed = globalThis.fetch;
    globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) =>
      installed(`http://127.0.0.1:1${String(input)}`, init)) as typeof fetch;
    try {
      const err = await synthesize({ text: "x", voice: "stella" }, { keyMarker: marker }).catch((e: unknown) => e);
      expect(err).toMatchObject({ status: 0 });
    } finally {
      globalThis.fetch = installed;
    }
  });
});

describe("answerText", () => {
  it.each([
    [JSON.stringify({ error: { message: "m" } }), "m"],
    [JSON.stringify({ error: "plain" }), "plain"],
    [JSON.stringify({ message: "top" }), "top"],
    [JSON.stringify({ other: 1 }), '{"other":1}'],
    ["  raw text ", "raw text"],
    ["", "HTTP 418"],
  ])("%s -> %s", (body, want) => expect(answerText(418, body)).toBe(want));
});
