// Two real programs paired with a sync service, each in its own browser and
// paired from its own settings tab: a question asked on device A shows up
// live on device B (without a reload), read-only there, and B takes the
// session over; an image sent with a question on A shows as a picture on B.
// The same cases run against the fake sync service process and against
// tessiv-sync.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import type { Page } from "playwright-core";
import { binaries, openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

// A 2×2 PNG, so that the page can draw it.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP438AARAwQCgAt7gX9iz9uhAAAAABJRU5ErkJggg==",
  "base64",
);

// A sync service process for the test: its base URL and login password.
interface SyncService {
  url: string;
  password: string;
  stop(): void;
}

// Starts a process and waits for the URL on the line of its output that
// holds marker.
async function serve(binary: string, args: string[], what: string, marker: string): Promise<{ proc: ChildProcess; url: string }> {
  let out = "";
  const proc = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"] });
  proc.stdout?.on("data", (d: Buffer) => (out += d.toString()));
  proc.stderr?.on("data", (d: Buffer) => (out += d.toString()));
  const line = await waitFor(() => out.split("\n").find((l) => l.includes(marker)) ?? "", 20_000, what);
  return { proc, url: /http:\/\/\S+/.exec(line)?.[0] ?? "" };
}

async function startFakeSync(): Promise<SyncService> {
  const binary = process.env.FAKE_SYNC_BINARY || join(dirname(binaries().fakeLlm), "fake_sync_server");
  const { proc, url } = await serve(binary, ["-password", "secret"], "the fake sync service", "http://");
  return { url, password: "secret", stop: () => proc.kill("SIGTERM") };
}

// tessiv-sync on a fresh data directory, its password set with -init.
async function startTessivSync(): Promise<SyncService> {
  const binary = process.env.TESSIV_SYNC_BINARY || join(dirname(binaries().tessiv), "tessiv-sync");
  const dir = mkdtempSync(join(tmpdir(), "tessiv-sync-e2e-"));
  const password = "shared by my devices";
  writeFileSync(join(dir, "password"), password + "\n", { mode: 0o600 });
  const data = join(dir, "data");
  const init = spawnSync(binary, ["-init", "-data", data, "-password-file", join(dir, "password")], { encoding: "utf8" });
  if (init.status !== 0) throw new Error(`tessiv-sync -init: ${init.stderr}`);
  const { proc, url } = await serve(binary, ["-data", data, "-listen", "127.0.0.1:0"], "tessiv-sync", "tessiv-sync listening on ");
  return {
    url,
    password,
    stop: () => {
      proc.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Pairs the device from its settings tab, as a user does.
async function pairFromSettings(app: AppHandle, svc: SyncService): Promise<void> {
  const { page, context } = await openPage(app, { query: "settings=1" });
  await page.getByRole("tab", { name: text("settingDialogAsideSyncOptionLabel") }).click();
  await page.getByText(text("syncTitle")).waitFor();
  await page.getByRole("radio", { name: new RegExp(text("syncSelfHosted")) }).check();
  await page.getByRole("textbox", { name: text("syncAddressLabel"), exact: true }).fill(svc.url);
  await page.getByLabel(text("syncPasswordLabel"), { exact: true }).fill(svc.password);
  await page.getByRole("button", { name: text("syncLogin") }).click();
  await page.getByText(text("syncConnected")).waitFor();
  await page.locator('[data-panel="devices"]').getByText(text("syncDeviceCurrent")).waitFor();
  await context.close();
  expect((await app.api<{ server: { paired: boolean; url: string } }>("GET", "/api/settings")).server).toMatchObject({
    paired: true,
    url: svc.url,
  });
}

async function ask(page: Page, question: string): Promise<void> {
  const box = page.getByRole("textbox", { name: text("chatInputPlaceholderChat") });
  await box.fill(question);
  await box.press("Enter");
}

function openSessionId(page: Page): string {
  const m = /\/chat\/([^/?#]+)/.exec(page.url());
  return m ? decodeURIComponent(m[1]) : "";
}

const services: [string, () => Promise<SyncService>][] = [
  ["the fake sync service", startFakeSync],
  ["tessiv-sync", startTessivSync],
];

describe.each(services)("two devices paired with %s", (_name, start) => {
  let a: AppHandle;
  let b: AppHandle;
  let svc: SyncService | undefined;

  beforeAll(async () => {
    svc = await start();
    a = await startApp({ apiKey: TEST_KEY });
    b = await startApp({ apiKey: TEST_KEY });
  });

  afterAll(async () => {
    await stop();
    svc?.stop();
  });

  it("shows a question asked on A live and read-only on B, which takes it over", async () => {
    await pairFromSettings(a, svc!);
    await pairFromSettings(b, svc!);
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

  // Paired by the case above.
  it("shows an image sent with a question on A as a picture on B", async () => {
    const { page: onA } = await openPage(a);
    const { page: onB, pageErrors } = await openPage(b);
    await onA.setInputFiles(".cmp input[type=file]", { name: "tide.png", mimeType: "image/png", buffer: PNG });
    await onA.waitForSelector('.cmp-file[data-status="done"]');
    await ask(onA, "What is in this picture?");
    const id = await waitFor(() => openSessionId(onA), 10_000, "A to open the new session");

    // B never held the bytes: they come from the service, which got them
    // from A before the question.
    const item = onB.locator(`[data-session-id="${id}"] .session-open`);
    await item.waitFor({ timeout: 10_000 });
    await item.click();
    await onB.locator(".msg-user .bubble", { hasText: "What is in this picture?" }).waitFor();
    const img = onB.locator('img[alt="tide.png"]');
    await img.waitFor({ timeout: 10_000 });
    await waitFor(
      () => img.evaluate((el) => (el as HTMLImageElement).complete && (el as HTMLImageElement).naturalWidth === 2),
      15_000,
      "the picture to load on B",
    );
    expect(pageErrors).toEqual([]);
  });
});
