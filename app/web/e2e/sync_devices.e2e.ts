// Two real programs paired with the fake sync service process, each in its
// own browser: a question asked on device A shows up live on device B
// (without a reload), read-only there, and B takes the session over.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawn, type ChildProcess } from "node:child_process";
import { dirname, join } from "node:path";
import type { Page } from "playwright-core";
import { binaries, openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

let a: AppHandle;
let b: AppHandle;
let fake: ChildProcess;
let fakeOut = "";

function fakeSyncBinary(): string {
  return process.env.FAKE_SYNC_BINARY || join(dirname(binaries().fakeLlm), "fake_sync_server");
}

beforeAll(async () => {
  fake = spawn(fakeSyncBinary(), ["-password", "secret"], { stdio: ["ignore", "pipe", "pipe"] });
  fake.stdout?.on("data", (d: Buffer) => (fakeOut += d.toString()));
  fake.stderr?.on("data", (d: Buffer) => (fakeOut += d.toString()));
  const url = await waitFor(() => fakeOut.split("\n").find((l) => l.startsWith("http://")) ?? "", 10_000, "the fake sync service");
  a = await startApp({ apiKey: TEST_KEY });
  b = await startApp({ apiKey: TEST_KEY });
  await a.api("POST", "/api/server/login", { url, password: "secret", name: "Device A" });
  await b.api("POST", "/api/server/login", { url, password: "secret", name: "Device B" });
});

afterAll(async () => {
  await stop();
  fake?.kill("SIGTERM");
});

async function ask(page: Page, question: string): Promise<void> {
  const box = page.getByRole("textbox", { name: text("chatInputPlaceholderChat") });
  await box.fill(question);
  await box.press("Enter");
}

function openSessionId(page: Page): string {
  const m = /\/chat\/([^/?#]+)/.exec(page.url());
  return m ? decodeURIComponent(m[1]) : "";
}

describe("two paired devices", () => {
  it("shows a question asked on A live and read-only on B, which takes it over", async () => {
    const { page: onB, pageErrors } = await openPage(b);
    const { page: onA } = await openPage(a);

    await ask(onA, "[slow] Tell me about the sea");
    const id = await waitFor(() => openSessionId(onA), 10_000, "A to open the new session");

    // B's open page lists the session as soon as the service announces it.
    const item = onB.locator(`[data-session-id="${id}"] .session-open`);
    await item.waitFor({ timeout: 10_000 });
    await item.click();
    await onB.locator(".msg-user .bubble", { hasText: "Tell me about the sea" }).waitFor();
    await onB.getByText(text("sessionReadOnlyHint")).waitFor();
    await expect(onB.getByRole("textbox", { name: text("sessionReadOnlyPlaceholder") }).count()).resolves.toBe(1);

    // Take-over: B may write, A becomes read-only.
    await onB.getByRole("button", { name: text("sessionTakeOver") }).click();
    await onB.getByRole("textbox", { name: text("chatInputPlaceholderChat") }).waitFor();
    await waitFor(
      async () => (await a.api<{ readOnly: boolean }>("GET", `/api/sessions/${id}`)).readOnly,
      10_000,
      "A to see the session as read-only",
    );
    await onA.getByText(text("sessionReadOnlyHint")).waitFor();

    await ask(onB, "Now B asks");
    await onA.locator(".msg-user .bubble", { hasText: "Now B asks" }).waitFor({ timeout: 20_000 });
    expect(pageErrors).toEqual([]);
  });
});
