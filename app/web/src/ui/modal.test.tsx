// @vitest-environment jsdom
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Modal } from "./modal";

afterEach(cleanup);

describe("modal focus", () => {
  // Without a trap, Tab from the dialog's last control walks into the page
  // behind it.
  it("keeps Tab and Shift+Tab inside the topmost dialog", () => {
    render(
      <>
        <button type="button">behind</button>
        <Modal open onClose={() => undefined} label="d">
          <button type="button">first</button>
          <input aria-label="middle" />
          <input type="file" hidden aria-label="picker" />
          <button type="button">last</button>
        </Modal>
      </>,
    );
    const byText = (s: string) => Array.from(document.querySelectorAll("button")).find((b) => b.textContent === s)!;
    const tab = (shiftKey = false) => fireEvent.keyDown(window, { key: "Tab", shiftKey });
    byText("last").focus();
    tab();
    expect(document.activeElement).toBe(byText("first"));
    tab(true);
    expect(document.activeElement).toBe(byText("last"));
    byText("behind").focus();
    tab();
    expect(document.activeElement).toBe(byText("first"));
  });
});
