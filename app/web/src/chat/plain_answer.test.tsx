// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/react";
import { t } from "../i18n";
import { PlainAnswer } from "./plain_answer";

afterEach(cleanup);

describe("PlainAnswer", () => {
  it("joins the text blocks and leaves out thinking and tool blocks", () => {
    const { container } = render(
      <PlainAnswer
        status="done"
        blocks={[
          { type: "thinking", thinking: "hidden" },
          { type: "text", text: "line one\n" },
          { type: "server_tool_use", id: "x" },
          { type: "text", text: "line two" },
        ]}
      />,
    );
    expect(container.querySelector(".plain-answer-text")?.textContent).toBe("line one\nline two");
    expect(container.querySelector(".typing")).toBeNull();
    expect(container.textContent).not.toContain(t("chatAnswerStopped"));
  });

  it.each([
    ["pending", [], true, false],
    ["streaming", [{ type: "text", text: "" }], true, false],
    ["streaming", [{ type: "text", text: "a" }], false, false],
    ["stopped", [], false, true],
  ] as const)("%s with %j: waiting %s, stopped note %s", (status, blocks, waiting, stopped) => {
    const { container } = render(<PlainAnswer status={status} blocks={[...blocks]} />);
    expect(container.querySelector(".typing") !== null).toBe(waiting);
    expect(container.textContent?.includes(t("chatAnswerStopped"))).toBe(stopped);
  });

  it("notes an answer the user stopped", () => {
    const { container } = render(<PlainAnswer status="done" stopReason="user_stopped" blocks={[{ type: "text", text: "so far" }]} />);
    expect(container.textContent).toContain(t("chatAnswerStopped"));
  });
});
