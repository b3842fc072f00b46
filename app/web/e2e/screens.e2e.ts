// Every main screen in both themes, both languages and a narrow window:
// each draws without script errors and shows its key texts. With SHOTS_DIR
// set, screenshots of each are written there for a look by eye.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { openPage, startApp, stop, TEST_KEY, text, type AppHandle } from "./harness";
import type { Locale } from "../src/locale";

const shotsDir = process.env.SHOTS_DIR;

async function shot(page: Page, name: string): Promise<void> {
  if (!shotsDir) return;
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: join(shotsDir, `${name}.png`) });
}

let app: AppHandle;

beforeAll(async () => {
  app = await startApp({ apiKey: TEST_KEY });
  // A conversation with two versions of its first question and a long answer.
  const { id } = await app.api<{ id: string }>("POST", "/api/sessions", {});
  const first = await app.api<{ id: string }>("POST", `/api/sessions/${id}/turns`, {
    text: "What is a good name for a small cat?",
    attachmentIds: [],
    latestReminder: "",
  });
  await waitIdle(app, id);
  await app.api("POST", `/api/sessions/${id}/turns`, { editOf: first.id, text: "What is a good name for a kitten?", latestReminder: "" });
  await waitIdle(app, id);
  await app.api("POST", `/api/sessions/${id}/turns`, { text: "And one more [md]", attachmentIds: [], latestReminder: "" });
  await waitIdle(app, id);
  const other = await app.api<{ id: string }>("POST", "/api/sessions", {});
  await app.api("POST", `/api/sessions/${other.id}/turns`, { text: "Plan a weekend trip to the mountains", attachmentIds: [], latestReminder: "" });
  await waitIdle(app, other.id);
  await app.api("POST", "/api/sessions", {});
});

afterAll(stop);

async function waitIdle(a: AppHandle, id: string): Promise<void> {
  for (let i = 0; i < 200; i++) {
    const d = await a.api<{ hasOpenTurn: boolean; turns: { answer?: { status: string } }[] }>("GET", `/api/sessions/${id}`);
    if (!d.hasOpenTurn && d.turns.every((t) => t.answer && t.answer.status !== "streaming")) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("session did not become idle");
}

const variants: { name: string; locale: Locale; scheme: "light" | "dark"; width: number }[] = [
  { name: "en-light-wide", locale: "en-US", scheme: "light", width: 1280 },
  { name: "en-dark-wide", locale: "en-US", scheme: "dark", width: 1280 },
  { name: "zh-light-wide", locale: "zh-CN", scheme: "light", width: 1280 },
  { name: "zh-dark-narrow", locale: "zh-CN", scheme: "dark", width: 390 },
  { name: "en-light-narrow", locale: "en-US", scheme: "light", width: 390 },
];

describe.each(variants)("screens $name", ({ name, locale, scheme, width }) => {
  it("draws the new chat, a conversation and the settings", async () => {
    const { page, pageErrors } = await openPage(app, {
      locale,
      colorScheme: scheme,
      viewport: { width, height: 820 },
    });
    await page.getByText(text("welcomeMessageChat250808", locale)).waitFor();
    await shot(page, `${name}-new-chat`);

    if (width < 768) {
      await page.getByRole("button", { name: text("sessionOpenList", locale) }).click();
      await shot(page, `${name}-drawer`);
    }
    await page.locator(".session-open", { hasText: "good name" }).click();
    await page.getByText("2 / 2").waitFor();
    await page.locator(".msg-assistant").last().getByText("display math").waitFor();
    // The typesetter loads on first use; the formula is drawn once it is in.
    await page.locator(".msg-assistant").last().locator(".rd-math-display .katex-display").waitFor({ timeout: 30_000 });
    await shot(page, `${name}-chat`);

    await page.evaluate(() => document.querySelector(".chat-scroll")?.scrollTo(0, 0));
    await shot(page, `${name}-chat-top`);

    if (width < 768) await page.getByRole("button", { name: text("sessionOpenList", locale) }).click();
    await page.getByRole("button", { name: text("sessionSettingsButton", locale) }).click();
    await page.getByRole("tab", { name: text("settingDialogAsideGeneralOptionLabel", locale) }).waitFor();
    await shot(page, `${name}-settings-general`);
    await page.getByRole("tab", { name: text("settingDialogAsideAccountOptionLabel", locale) }).click();
    await page.getByText(text("apiKeySavedHint", locale)).waitFor();
    await shot(page, `${name}-settings-key`);
    await page.keyboard.press("Escape");

    if (width >= 768) {
      await page.locator(".session-item", { hasText: "good name" }).hover();
      await page.locator(".session-item", { hasText: "good name" }).getByRole("button", { name: text("sessionMenu", locale) }).click();
      await shot(page, `${name}-menu`);
      await page.getByRole("menuitem", { name: text("delete", locale) }).click();
      await page.getByText(text("deleteSessionModalContentTitle", locale)).waitFor();
      await shot(page, `${name}-delete-confirm`);
      await page.keyboard.press("Escape");
    }
    expect(pageErrors).toEqual([]);
  });
});

describe("first start screens", () => {
  let fresh: AppHandle;
  beforeAll(async () => {
    fresh = await startApp();
  });

  it.each(variants)("$name: the key tab with a refused key", async ({ name, locale, scheme, width }) => {
    const { page, pageErrors } = await openPage(fresh, { locale, colorScheme: scheme, viewport: { width, height: 820 } });
    const field = page.getByLabel(text("apiKeyPlaceholder", locale));
    await field.fill("not-a-key");
    await field.press("Enter");
    await page.getByText(text("apiKeyInvalid", locale)).waitFor();
    await shot(page, `${name}-first-start`);
    expect(pageErrors).toEqual([]);
  });

  it("a streaming answer and the stop button", async () => {
    await fresh.api("PUT", "/api/settings", { apiKey: TEST_KEY });
    const { page } = await openPage(fresh, { locale: "en-US" });
    const box = page.getByRole("textbox", { name: text("chatInputPlaceholderChat") });
    await box.fill("Tell me a story [slow]");
    await box.press("Enter");
    await page.locator(".msg-assistant", { hasText: "word3" }).waitFor();
    await shot(page, "en-light-wide-streaming");
    await page.getByRole("button", { name: text("composerStop") }).click();
    await page.getByRole("button", { name: text("composerSend") }).waitFor();
    await page.locator(".msg-user").hover();
    await page.getByRole("button", { name: text("chatEditQuestion") }).click();
    await shot(page, "en-light-wide-editing");
  });
});
