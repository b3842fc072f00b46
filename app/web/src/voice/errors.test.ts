import { describe, expect, it } from "vitest";
import { LlmError } from "../api/llm";
import { microphoneErrorKey, speechErrorToast } from "./errors";

describe("microphoneErrorKey", () => {
  it.each([
    ["NotAllowedError", "voiceInputPermissionDenied"],
    ["SecurityError", "voiceInputPermissionDenied"],
    ["NotFoundError", "voiceInputNoDevice"],
    ["OverconstrainedError", "voiceInputNoDevice"],
    ["NotReadableError", "voiceInputFailed"],
    ["AbortError", "voiceInputFailed"],
  ])("%s -> %s", (name, key) => {
    expect(microphoneErrorKey(new DOMException("x", name))).toBe(key);
  });

  it("treats anything else as a failure", () => {
    expect(microphoneErrorKey("odd")).toBe("voiceInputFailed");
    expect(microphoneErrorKey(new TypeError("no mediaDevices"))).toBe("voiceInputFailed");
  });
});

describe("speechErrorToast", () => {
  it.each([
    [new LlmError(400, "bad voice"), { key: "ttsUnavailable" }],
    [new LlmError(401, "invalid key"), { key: "apiKeyInvalidRetry" }],
    [new LlmError(402, "pay"), { key: "insufficientBalance" }],
    [new LlmError(429, "slow down"), { key: "rateLimited" }],
    [new LlmError(500, "oops"), { key: "ttsFailed" }],
    [new LlmError(0, "offline"), { key: "ttsFailed" }],
    [new LlmError(200, "text too long", true), { text: "text too long" }],
    [new Error("x"), { key: "ttsFailed" }],
  ])("%o", (err, want) => {
    expect(speechErrorToast(err)).toEqual(want);
  });
});
