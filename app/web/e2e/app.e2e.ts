// The application in a real browser against the real program and the fake
// LLM service: first start, the API key, asking, streaming, stop,
// regenerate and versions, edit, rename and delete, reload, the desktop
// hand-off and the feed's reconnection.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

afterAll(stop);

interface Detail {
  session: { id: string; title: string };
  turns: {
    id: string;
    parentTurnId: string;
    q: { text: string };
    answer?: { status: string; stopReason?: string; blocks: { text?: string }[] };
  }[];
  path: string[];
  hasOpenTurn: boolean;
}

async function ask(page: Page, question: string): Promise<void> {
  const box = page.getByRole("textbox", { name: text("chatInputPlaceholderChat") });
  await box.fill(question);
  await box.press("Enter");
}

// The text of the last answer on screen.
async function lastAnswer(page: Page): Promise<string> {
  return (await page.locator(".msg-assistant").last().innerText()).trim();
}

async function lastAnswerStatus(page: Page): Promise<string | null> {
  return page.locator(".msg-assistant").last().getAttribute("data-status");
}

function openSessionId(page: Page): string {
  const m = /\/chat\/([^/?#]+)/.exec(page.url());
  if (!m) throw new Error(`no session in ${page.url()}`);
  return decodeURIComponent(m[1]);
}

async function idle(app: AppHandle, id: string): Promise<Detail> {
  return waitFor(async () => {
    const d = await app.api<Detail>("GET", `/api/sessions/${id}`);
    return !d.hasOpenTurn && d.turns.every((t) => t.answer?.status !== "streaming") ? d : null;
  }, 20_000, "the session to be idle");
}

describe("first start", () => {
  let app: AppHandle;
  beforeAll(async () => {
    app = await startApp();
  });

  it("opens the API key tab, refuses a bad key and saves a good one", async () => {
    const { page, pageErrors } = await openPage(app);
    const field = page.getByLabel(text("apiKeyPlaceholder"));
    await field.waitFor();
    expect(await page.getByRole("tab", { name: text("settingDialogAsideAccountOptionLabel") }).getAttribute("aria-selected")).toBe(
      "true",
    );
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("name"))).toBe("api-key");
    expect(await page.getByText(text("apiKeyHint")).isVisible()).toBe(true);

    await field.fill("wrong-key");
    await field.press("Enter");
    await page.getByText(text("apiKeyInvalid")).waitFor();
    expect((await app.api<{ hasKey: boolean }>("GET", "/api/settings")).hasKey).toBe(false);

    await field.fill(`  ${TEST_KEY}  `);
    await page.getByRole("button", { name: text("apiKeyConfirm") }).click();
    // The first key saved, the dialog that asked for it closes.
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect((await app.api<{ hasKey: boolean }>("GET", "/api/settings")).hasKey).toBe(true);

    // Changing it: an empty field left alone returns to the masked row.
    await page.getByRole("button", { name: text("sessionSettingsButton") }).click();
    await page.getByRole("tab", { name: text("settingDialogAsideAccountOptionLabel") }).click();
    await page.getByText(text("apiKeySavedHint")).waitFor();
    expect(await page.locator(".api-key-mask").innerText()).toBe("*".repeat("managed-by-chatsvr".length));
    await page.getByRole("button", { name: text("apiKeyEdit") }).click();
    await page.getByLabel(text("apiKeyPlaceholder")).waitFor();
    await page.getByRole("tab", { name: text("settingDialogAsideGeneralOptionLabel") }).focus();
    await page.getByRole("tab", { name: text("settingDialogAsideAccountOptionLabel") }).click();
    await page.locator(".api-key-mask").waitFor();

    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // With a key stored, a reload opens no dialog.
    await page.reload();
    await page.getByText(text("welcomeMessageChat250808")).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(pageErrors).toEqual([]);
  });
});

describe("chatting", () => {
  let app: AppHandle;
  beforeAll(async () => {
    app = await startApp({ apiKey: TEST_KEY });
  });

  it("streams a question's answer into the view and keeps it after a reload", async () => {
    const { page, pageErrors } = await openPage(app);
    await ask(page, "Count for me [tokens:30] [interval:60]");
    // The view moved to the new session, and the answer grows while it streams.
    await page.waitForURL(/\/chat\//);
    await page.locator(".msg-user .bubble", { hasText: "Count for me" }).waitFor();
    await waitFor(async () => (await lastAnswer(page)).includes("tok3 "), 10_000, "the first tokens");
    expect(await lastAnswerStatus(page)).toBe("streaming");
    expect(await lastAnswer(page)).not.toContain("tok30");
    await page.getByRole("button", { name: text("composerStop") }).waitFor();
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 15_000, "the answer to finish");
    expect(await lastAnswer(page)).toContain("tok30");
    // The proposed title reaches the list and the title bar.
    await page.locator(".session-item-active", { hasText: "Count for me" }).waitFor();
    expect(await page.locator(".main-title").innerText()).toContain("Count for me");

    const before = await page.locator(".conversation").innerText();
    const url = page.url();
    await page.reload();
    await page.locator(".msg-assistant").first().waitFor();
    expect(page.url()).toBe(url);
    expect(await page.locator(".conversation").innerText()).toBe(before);
    expect(await page.locator(".session-item-active").count()).toBe(1);
    expect(pageErrors).toEqual([]);
  });

  it("stops a running answer", async () => {
    const { page } = await openPage(app);
    await ask(page, "Tell me a long story [slow]");
    await waitFor(async () => (await lastAnswer(page)).includes("word2"), 10_000, "the answer to start");
    await page.getByRole("button", { name: text("composerStop") }).click();
    await page.getByRole("button", { name: text("composerSend") }).waitFor();
    await waitFor(async () => (await lastAnswerStatus(page)) !== "streaming", 10_000, "the answer to end");
    const d = await idle(app, openSessionId(page));
    expect(d.turns[0].answer?.stopReason).toBe("user_stopped");
    const shown = await lastAnswer(page);
    expect(shown).toContain("word2");
    expect(shown).not.toContain("word60");
    // What the page shows is what was kept.
    const kept = d.turns[0].answer?.blocks.map((b) => b.text ?? "").join("") ?? "";
    expect(shown).toContain(kept.trim());
  });

  it("reports a failed generation in a toast and shows the answer as stopped", async () => {
    const { page } = await openPage(app);
    await ask(page, "This one fails [error]");
    await page.locator(".toast-error", { hasText: "fake service failure" }).waitFor();
    await waitFor(async () => (await lastAnswerStatus(page)) === "stopped", 10_000, "the stopped answer");
    // Regenerating is still offered, and works.
    await page.getByRole("button", { name: text("chatRegenerate") }).click();
    await page.locator(".version-label", { hasText: "2 / 2" }).waitFor();
  });

  it("offers no read-aloud and no regenerate for a refusal", async () => {
    const { page } = await openPage(app);
    await ask(page, "Something refused [refuse]");
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 10_000, "the refusal");
    const actions = page.locator(".msg-assistant").last();
    await actions.getByRole("button", { name: text("chatCopyAnswer") }).waitFor();
    expect(await actions.getByRole("button", { name: text("ttsReadAloud") }).count()).toBe(0);
    expect(await actions.getByRole("button", { name: text("chatRegenerate") }).isDisabled()).toBe(true);
  });

  it("regenerates into a second version and switches between versions", async () => {
    const { page } = await openPage(app);
    await ask(page, "Name a colour");
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 10_000, "the first answer");
    const first = await lastAnswer(page);
    expect(first).toMatch(/^Answer \d+: you asked “Name a colour”\./);

    await page.getByRole("button", { name: text("chatRegenerate") }).click();
    await page.locator(".version-label", { hasText: "2 / 2" }).waitFor();
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 10_000, "the second answer");
    const second = await lastAnswer(page);
    expect(second).not.toBe(first);

    // The switcher stays where it was on screen when the version changes.
    const switcher = page.locator("[data-version-switcher]");
    const y0 = (await switcher.boundingBox())!.y;
    await page.getByRole("button", { name: text("chatVersionPrevious") }).click();
    await page.locator(".version-label", { hasText: "1 / 2" }).waitFor();
    await waitFor(async () => (await lastAnswer(page)).startsWith(first.split("\n")[0]), 5000, "the first version");
    expect(Math.abs((await switcher.boundingBox())!.y - y0)).toBeLessThan(2);
    const id = openSessionId(page);
    const d = await app.api<Detail>("GET", `/api/sessions/${id}`);
    expect(d.path).toEqual([d.turns[0].id]);

    await page.getByRole("button", { name: text("chatVersionNext") }).click();
    await page.locator(".version-label", { hasText: "2 / 2" }).waitFor();
    await waitFor(async () => (await lastAnswer(page)).startsWith(second.split("\n")[0]), 5000, "the second version");

    // While an answer streams, the switcher is disabled.
    await page.getByRole("button", { name: text("chatRegenerate") }).click();
    await page.locator(".version-label", { hasText: "3 / 3" }).waitFor();
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 10_000, "the third answer");
    expect(await page.getByRole("button", { name: text("chatVersionPrevious") }).isEnabled()).toBe(true);
    await ask(page, "Slowly now [slow]");
    await page.locator(".msg-assistant[data-status=streaming]").waitFor();
    expect(await page.getByRole("button", { name: text("chatVersionPrevious") }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: text("composerStop") }).click();
    await page.getByRole("button", { name: text("composerSend") }).waitFor();
  });

  it("edits a question into a new branch", async () => {
    const { page } = await openPage(app);
    await ask(page, "What is two plus two?");
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 10_000, "the answer");
    await page.locator(".msg-user").hover();
    await page.getByRole("button", { name: text("chatEditQuestion") }).click();
    const field = page.getByRole("textbox", { name: text("chatEditPlaceholder") });
    expect(await field.inputValue()).toBe("What is two plus two?");
    // Escape leaves the question as it was.
    await field.press("Escape");
    await page.locator(".msg-user .bubble", { hasText: "What is two plus two?" }).waitFor();

    await page.locator(".msg-user").hover();
    await page.getByRole("button", { name: text("chatEditQuestion") }).click();
    await field.fill("What is three plus three?");
    await field.press("Enter");
    await page.locator(".msg-user .bubble", { hasText: "What is three plus three?" }).waitFor();
    await page.locator(".version-label", { hasText: "2 / 2" }).waitFor();
    await waitFor(async () => (await lastAnswer(page)).includes("three plus three"), 10_000, "the edited answer");
    const d = await idle(app, openSessionId(page));
    expect(d.turns.map((t) => t.q.text).sort()).toEqual(["What is three plus three?", "What is two plus two?"]);
  });

  it("renames and deletes a session from the list", async () => {
    const { page } = await openPage(app);
    await ask(page, "A chat to rename");
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 10_000, "the answer");
    const id = openSessionId(page);
    const item = page.locator(`.session-item[data-session-id="${id}"]`);

    // Escape cancels a rename.
    await item.hover();
    await item.getByRole("button", { name: text("sessionMenu") }).click();
    await page.getByRole("menuitem", { name: text("sessionRename") }).click();
    await item.getByRole("textbox").fill("Not this one");
    await item.getByRole("textbox").press("Escape");
    await item.locator(".session-title").waitFor();
    expect(await item.locator(".session-title").innerText()).not.toBe("Not this one");

    await item.hover();
    await item.getByRole("button", { name: text("sessionMenu") }).click();
    await page.getByRole("menuitem", { name: text("sessionRename") }).click();
    await item.getByRole("textbox").fill("  Renamed chat  ");
    await item.getByRole("textbox").press("Enter");
    await item.locator(".session-title", { hasText: "Renamed chat" }).waitFor();
    await waitFor(
      async () => (await app.api<Detail>("GET", `/api/sessions/${id}`)).session.title === "Renamed chat",
      5000,
      "the title to be stored",
    );
    expect(await page.locator(".main-title").innerText()).toBe("Renamed chat");

    // Deleting the open session: confirmation, then the new chat.
    await item.hover();
    await item.getByRole("button", { name: text("sessionMenu") }).click();
    await page.getByRole("menuitem", { name: text("delete") }).click();
    await page.getByText(text("deleteSessionModalContentTitle")).waitFor();
    await page.getByRole("dialog").getByRole("button", { name: text("delete") }).click();
    await page.getByText(text("welcomeMessageChat250808")).waitFor();
    await item.waitFor({ state: "detached" });
    expect(new URL(page.url()).pathname).toBe("/");
    const list = await app.api<{ sessions: { id: string }[] }>("GET", "/api/sessions");
    expect(list.sessions.map((s) => s.id)).not.toContain(id);
  });
});

describe("hand-off and feed", () => {
  let app: AppHandle;
  beforeAll(async () => {
    app = await startApp({ apiKey: TEST_KEY });
  });

  it("opens the general tab for settings=1 and cleans the address", async () => {
    const { page } = await openPage(app, { query: "settings=1" });
    await page.getByRole("tab", { name: text("settingDialogAsideGeneralOptionLabel") }).waitFor();
    expect(await page.getByRole("tab", { name: text("settingDialogAsideGeneralOptionLabel") }).getAttribute("aria-selected")).toBe(
      "true",
    );
    expect(new URL(page.url()).search).toBe("");
    // Language applies at once, to the page and to what it sends.
    await page.getByRole("combobox", { name: text("settingsLanguage") }).selectOption("zh-CN");
    await page.getByRole("tab", { name: text("settingDialogAsideGeneralOptionLabel", "zh-CN") }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
    expect(await page.evaluate(() => localStorage.getItem("chat-demo:locale"))).toBe("zh-CN");
    await page.getByRole("radio", { name: text("avatarMenuSettingsDialogThemeSelectDarkOption", "zh-CN") }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    expect(await page.evaluate(() => document.querySelector('meta[name="theme-color"]')?.getAttribute("content"))).not.toBe(
      "#ffffff",
    );
  });

  it("catches up after the feed was down", async () => {
    const { page } = await openPage(app);
    await ask(page, "Before the outage");
    await waitFor(async () => (await lastAnswerStatus(page)) === "done", 10_000, "the answer");
    const id = openSessionId(page);
    const detail = await idle(app, id);
    // Let the reloads that follow the finished answer (250 ms after it) run
    // before the outage, so that only the feed can bring what comes next:
    // the list's reload brings the proposed title, the session's goes with it.
    await page.locator(".session-item-active", { hasText: "Before the outage" }).waitFor();
    await page.waitForTimeout(800);

    // The program restarts, and the page's feed cannot get back in while
    // the session changes.
    await page.route("**/api/events", (route) => route.abort());
    await app.stopServer();
    await app.startServer();
    await app.api("POST", `/api/sessions/${id}/turns`, { text: "Asked elsewhere", attachmentIds: [], latestReminder: "" });
    const other = await app.api<{ id: string }>("POST", "/api/sessions", {});
    await idle(app, id);
    await page.waitForTimeout(800);
    expect(await page.locator(".msg-user").count()).toBe(1);
    expect(await page.locator(`.session-item[data-session-id="${other.id}"]`).count()).toBe(0);

    // Once the feed is back, its "hello" reloads the list and the session.
    await page.unroute("**/api/events");
    await page.locator(".msg-user .bubble", { hasText: "Asked elsewhere" }).waitFor({ timeout: 20_000 });
    await page.locator(`.session-item[data-session-id="${other.id}"]`).waitFor();
    await waitFor(async () => (await lastAnswer(page)).includes("Asked elsewhere"), 10_000, "the new answer");
    expect(detail.turns).toHaveLength(1);
  });
});
