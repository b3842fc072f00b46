// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setCatalogLocale, t } from "../i18n";
import { CodeBlock } from "../render/code/code_block";
import { useToast } from "../stores/toast";

beforeEach(() => {
  setCatalogLocale("en-US");
  useToast.setState({ current: null });
  // A page without the asynchronous clipboard (plain http on another host).
  Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function clickCopy(container: HTMLElement) {
  await act(async () => {
    fireEvent.click(container.querySelector("button.rd-copy")!);
  });
}

describe("code block copy without the clipboard API", () => {
  it("copies the older way and says so", async () => {
    const exec = vi.fn(() => true);
    document.execCommand = exec;
    const { container } = render(<CodeBlock code={"echo hi"} lang="sh" />);
    await clickCopy(container);
    expect(exec).toHaveBeenCalledWith("copy");
    expect(container.querySelector("button.rd-copy")?.textContent).toBe("✓ " + t("messageCodeCopied"));
  });

  it("tells the user when nothing could copy", async () => {
    document.execCommand = vi.fn(() => false);
    const { container } = render(<CodeBlock code={"x"} />);
    await clickCopy(container);
    expect(useToast.getState().current).toMatchObject({ key: "commonCopyFailed", type: "error" });
    expect(container.querySelector("button.rd-copy")?.textContent).toBe(t("messageCodeCopy"));
  });
});
