// The client's own calls to the LLM service through the local pass-through
// under /api/llm/: speech to text and read-aloud. They do not use the
// request function: the answers are the service's own (a transcription
// object, a raw audio stream, or the service's error body), not the local
// API's envelope. Both carry Authorization "Bearer " + the key marker (the
// real key is added by the local server). Failures are LlmError values
// with the HTTP status (0 when no answer arrived) and the answer's text
// (its error.message when the body is such an object).

export const ASR_PATH = "/api/llm/v1/tools/asr";
export const TTS_PATH = "/api/llm/v1/tools/tts";

export class LlmError extends Error {
  readonly status: number;
  // True for a successful status whose body is not what the call expects.
  readonly malformed: boolean;
  constructor(status: number, message: string, malformed = false) {
    super(message);
    this.name = "LlmError";
    this.status = status;
    this.malformed = malformed;
  }
}

// The text shown for an answer body: error.message of a JSON error object,
// else a string `message` member, else the body itself (trimmed), else
// "HTTP " + status.
export function answerText(status: number, body: string): string {
  try {
    const v = JSON.parse(body) as { error?: { message?: unknown } | string; message?: unknown };
    if (v && typeof v === "object") {
      if (v.error && typeof v.error === "object" && typeof v.error.message === "string" && v.error.message) {
        return v.error.message;
      }
      if (typeof v.error === "string" && v.error) return v.error;
      if (typeof v.message === "string" && v.message) return v.message;
    }
  } catch {
    // not JSON: the raw text below
  }
  const text = body.trim();
  return text || `HTTP ${status}`;
}

function authHeader(keyMarker: string | null): Record<string, string> {
  return { Authorization: "Bearer " + (keyMarker ?? "") };
}

async function post(path: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(path, { ...init, method: "POST", credentials: "same-origin" });
  } catch (e) {
    if (init.signal?.aborted) throw e;
    throw new LlmError(0, e instanceof Error ? e.message : String(e));
  }
}

async function failIfNotOk(res: Response): Promise<void> {
  if (res.status >= 200 && res.status <= 299) return;
  const body = await res.text().catch(() => "");
  throw new LlmError(res.status, answerText(res.status, body));
}

export interface LlmCallOptions {
  keyMarker: string | null;
  signal?: AbortSignal;
}

// Speech to text: the recording as multipart part "file" named
// "recording.wav"; answers the recognised text (untrimmed).
export async function transcribe(wav: Blob, opts: LlmCallOptions): Promise<string> {
  const form = new FormData();
  form.append("file", wav.type ? wav : new Blob([wav], { type: "audio/wav" }), "recording.wav");
  const res = await post(ASR_PATH, { headers: authHeader(opts.keyMarker), body: form, signal: opts.signal });
  await failIfNotOk(res);
  const body = await res.text();
  let text: unknown;
  try {
    text = (JSON.parse(body) as { text?: unknown }).text;
  } catch {
    text = undefined;
  }
  if (typeof text !== "string") throw new LlmError(res.status, answerText(res.status, body), true);
  return text;
}

export interface SpeechRequest {
  text: string;
  voice: string; // "stella" or "tide"
}

// The body of a read-aloud request.
export function speechBody(req: SpeechRequest): string {
  return JSON.stringify({ text: req.text, voice_id: req.voice, format: "pcm", filter_markdown: true });
}

// Read-aloud: answers the audio stream (16-bit little-endian mono PCM at
// 24 kHz) as chunks in arrival order. A successful answer that is JSON or
// text instead of audio is malformed; its text becomes the error.
export async function synthesize(req: SpeechRequest, opts: LlmCallOptions): Promise<AsyncIterable<Uint8Array>> {
  const res = await post(TTS_PATH, {
    headers: { ...authHeader(opts.keyMarker), "Content-Type": "application/json" },
    body: speechBody(req),
    signal: opts.signal,
  });
  await failIfNotOk(res);
  const type = (res.headers.get("Content-Type") ?? "").toLowerCase();
  if (type.includes("json") || type.startsWith("text/")) {
    const body = await res.text();
    throw new LlmError(res.status, answerText(res.status, body), true);
  }
  return chunks(res);
}

async function* chunks(res: Response): AsyncIterable<Uint8Array> {
  if (!res.body) {
    const buf = new Uint8Array(await res.arrayBuffer());
    if (buf.length > 0) yield buf;
    return;
  }
  const reader = res.body.getReader();
  let finished = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        finished = true;
        return;
      }
      if (value && value.length > 0) yield value;
    }
  } finally {
    // A reader that leaves early (stop, error) ends the download too.
    if (!finished) await reader.cancel().catch(() => undefined);
  }
}
