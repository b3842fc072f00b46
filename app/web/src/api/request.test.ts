import { afterEach, describe, expect, it } from "vitest";
import { setCatalogLocale, t } from "../i18n";
import { errorMessage } from "../stores/toast";
import { ApiError, NetworkError, request } from "./request";

afterEach(() => setCatalogLocale("zh-CN"));

describe("request failures", () => {
  // Nothing listens on port 1: the browser's own text ("Failed to fetch")
  // must not reach the user; the catalogue's network text does, in the
  // interface's language.
  it("turns an unreachable server into the catalogue's network text", async () => {
    const err = await request("GET", "http://127.0.0.1:1/api/sessions").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(NetworkError);
    for (const locale of ["zh-CN", "en-US"] as const) {
      setCatalogLocale(locale);
      expect(errorMessage(err)).toBe(t("commonNetworkErrorToast"));
    }
    expect(errorMessage(new TypeError("Failed to fetch"))).toBe(t("commonNetworkErrorToast"));
  });

  it("keeps the server's message for answers with an error status", () => {
    expect(errorMessage(new ApiError("TURN_IN_PROGRESS", "a turn is running", 409))).toBe("a turn is running");
  });
});
