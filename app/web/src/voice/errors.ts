// Which message the user sees when voice input or read-aloud fails. Pure.
import type { MessageKey } from "../i18n";
import { LlmError } from "../api/llm";

// The microphone could not be opened: refused permission, no device, or
// anything else.
export function microphoneErrorKey(err: unknown): MessageKey {
  const name = err instanceof Error || err instanceof DOMException ? err.name : "";
  switch (name) {
    case "NotAllowedError":
    case "PermissionDeniedError":
    case "SecurityError":
      return "voiceInputPermissionDenied";
    case "NotFoundError":
    case "DevicesNotFoundError":
    case "OverconstrainedError":
      return "voiceInputNoDevice";
    default:
      return "voiceInputFailed";
  }
}

export type ErrorToast = { key: MessageKey } | { text: string };

// A failed read-aloud: a malformed answer shows its own text; otherwise the
// status decides.
export function speechErrorToast(err: unknown): ErrorToast {
  if (err instanceof LlmError) {
    if (err.malformed) return { text: err.message };
    switch (err.status) {
      case 400:
        return { key: "ttsUnavailable" };
      case 401:
        return { key: "apiKeyInvalidRetry" };
      case 402:
        return { key: "insufficientBalance" };
      case 429:
        return { key: "rateLimited" };
    }
  }
  return { key: "ttsFailed" };
}
