// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Block } from "../api/types";
import { setCatalogLocale, t } from "../i18n";
import type { AnswerMessage, AnswerViewStatus, Versions } from "../session/convert";
import { useApp } from "../stores/app";
import { noteTurnFailed, resetSessionCache } from "../stores/session_cache";
import { AnswerItem } from "./answer_item";

beforeEach(() => setCatalogLocale("en-US"));
afterEach(cleanup);

const ONE: Versions = { ids: ["t1"], index: 0 };

function answer(blocks: Block[], status: AnswerViewStatus = "done", extra: Partial<AnswerMessage> = {}): AnswerMessage {
  return {
    id: "t1",
    turnId: "t1",
    role: "assistant",
    createdAt: 0,
    blocks,
    status,
    parent: "q:t1",
    selectedChild: null,
    ...extra,
  };
}

// Draws the answer of session "s1", which streams when `streaming`.
function draw(message: AnswerMessage, streaming = false) {
  useApp.setState({ streaming: streaming ? { s1: true } : {} });
  return render(<AnswerItem sessionId="s1" index={1} message={message} versions={ONE} onSelectVersion={() => {}} />);
}

const button = (c: HTMLElement, label: string) => c.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);

describe("AnswerItem", () => {
  // What the action row offers, by the answer and the session's state.
  it.each([
    ["a finished answer", answer([{ type: "text", text: "Hello **there**" }]), false, { row: true, read: true, regenerate: true }],
    ["a refusal", answer([], "done", { stopReason: "refusal" }), false, { row: true, read: false, regenerate: false }],
    ["an answer with only blank text", answer([{ type: "text", text: "  " }], "stopped"), false, { row: true, read: false, regenerate: true }],
    ["any answer while the session streams", answer([{ type: "text", text: "Hi" }]), true, { row: true, read: true, regenerate: false }],
    ["a streaming answer", answer([{ type: "text", text: "Hi" }], "streaming"), true, { row: false, read: false, regenerate: false }],
    ["a pending answer", answer([], "pending"), true, { row: false, read: false, regenerate: false }],
  ] as const)("%s", (_name, message, streaming, want) => {
    const { container } = draw(message, streaming);
    // The renderer draws the row once, inside the answer, after its body.
    expect(container.querySelectorAll(".msg-actions").length).toBe(want.row ? 1 : 0);
    if (want.row) expect(container.querySelector(".rd-answer > .msg-actions")).toBe(container.querySelector(".rd-answer")?.lastElementChild);
    expect(button(container, t("chatCopyAnswer")) !== null).toBe(want.row);
    expect(button(container, t("ttsReadAloud")) !== null).toBe(want.read);
    const regen = button(container, t("chatRegenerate"));
    expect(regen !== null).toBe(want.row);
    if (regen) expect(regen.disabled).toBe(!want.regenerate);
  });

  it("follows the session's streaming flag in its action row", () => {
    const { container } = draw(answer([{ type: "text", text: "Hi" }]));
    const regen = () => button(container, t("chatRegenerate"))!;
    expect(regen().disabled).toBe(false);
    act(() => useApp.setState({ streaming: { s1: true } }));
    expect(regen().disabled).toBe(true);
    act(() => useApp.setState({ streaming: { other: true } }));
    expect(regen().disabled).toBe(false);
  });

  it("draws the answer as Markdown and a refusal with its notice", () => {
    const md = draw(answer([{ type: "text", text: "Hello **there**" }]));
    expect(md.container.querySelector(".rd-body strong")?.textContent).toBe("there");
    md.unmount();
    const refused = draw(answer([], "done", { stopReason: "refusal" }));
    expect(refused.container.querySelector(".rd-refusal")?.textContent).toBe(t("replyRefused"));
    expect(refused.container.querySelector(".rd-header")).toBeNull();
  });

  it("passes the thinking switch on: a streaming answer with thinking shows the header, not the dots", () => {
    const thinking = draw(answer([], "streaming", { thinking: true }), true);
    expect(thinking.container.querySelector(".rd-header")).not.toBeNull();
    expect(thinking.container.querySelector(".rd-dots")).toBeNull();
    thinking.unmount();
    const plain = draw(answer([], "streaming"), true);
    expect(plain.container.querySelector(".rd-header")).toBeNull();
    expect(plain.container.querySelector(".rd-dots")).not.toBeNull();
  });

  it("copies the answer text and the template text, without thinking", async () => {
    let copied = "";
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (s: string) => void (copied = s) },
    });
    const { container } = draw(
      answer([
        { type: "thinking", thinking: "hidden thoughts" },
        { type: "text", text: "The answer." },
        { type: "text", text: "A note.", isTemplate: true },
      ]),
    );
    await act(async () => {
      fireEvent.click(button(container, t("chatCopyAnswer"))!);
    });
    expect(copied).toBe("The answer.\n\nA note.");
  });

  // An answer that ended before any content says why it is empty, in the
  // interface's language.
  it.each([
    ["stopped by the user", answer([], "stopped", { model: "m", durationMs: 800 }), false, "messageAnswerStopped"],
    ["failed before its stream", answer([], "stopped"), false, "messageAnswerFailed"],
    ["failed during its stream", answer([], "stopped", { model: "m", durationMs: 800 }), true, "messageAnswerFailed"],
    ["stopped after some text", answer([{ type: "text", text: "partial" }], "stopped", { model: "m" }), false, "messageAnswerStopped"],
    ["failed after some text", answer([{ type: "text", text: "partial" }], "stopped", { model: "m", durationMs: 800 }), true, "messageAnswerFailed"],
    ["finished", answer([{ type: "text", text: "all of it" }], "done", { model: "m" }), false, null],
    ["a refusal", answer([], "stopped", { stopReason: "refusal" }), false, null],
    ["a finished answer", answer([{ type: "text", text: "done" }]), false, null],
  ] as const)("notes an answer that ended early: %s", (_name, message, heardError, key) => {
    resetSessionCache();
    if (heardError) noteTurnFailed(message.turnId);
    for (const locale of ["en-US", "zh-CN"] as const) {
      setCatalogLocale(locale);
      const { container, unmount } = draw(message);
      expect(container.querySelector(".rd-note")?.textContent ?? null).toBe(key ? t(key) : null);
      unmount();
    }
  });
});
