// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setCatalogLocale, t } from "../i18n";
import { useReadAloud } from "../stores/readaloud";
import { ReadAloudButton } from "./read_aloud_button";

beforeEach(() => setCatalogLocale("en-US"));
afterEach(() => {
  cleanup();
  useReadAloud.setState({ messageId: null, phase: "idle" });
});

describe("ReadAloudButton", () => {
  it("follows the read-aloud store for its own answer only", () => {
    const { container } = render(
      <>
        <ReadAloudButton messageId="A" text="a" />
        <ReadAloudButton messageId="B" text="b" />
      </>,
    );
    const [a, b] = Array.from(container.querySelectorAll("button"));
    const phases = () => [a.dataset.phase, b.dataset.phase];
    expect(phases()).toEqual(["idle", "idle"]);
    expect(a.getAttribute("aria-label")).toBe(t("ttsReadAloud"));
    act(() => useReadAloud.setState({ messageId: "B", phase: "loading" }));
    expect(phases()).toEqual(["idle", "loading"]);
    expect(b.querySelector(".cmp-spinner")).not.toBeNull();
    act(() => useReadAloud.setState({ messageId: "B", phase: "playing" }));
    expect(phases()).toEqual(["idle", "playing"]);
    expect(b.getAttribute("aria-pressed")).toBe("true");
    expect(b.title).toBe(t("ttsStop"));
  });
});
