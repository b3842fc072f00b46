// Live updates in a real browser against the real program: a turn started
// in one tab streams in another, an answer that failed says so in place,
// and a page whose feed was refused recovers once it is admitted again.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

afterAll(stop);

const SHOTS = process.env.E2E_SHOTS_DIR;

async function ask(page: Page, question: string): Promise<void> {
  const box = page.getByRole("textbox", { name: text("chatInputPlaceholderChat") });
  await box.fill(question);
  await box.press("Enter");
}

function openSessionId(page: Page): string {
  const m = /\/chat\/([^/?#]+)/.exec(page.url());
  if (!m) throw new Error(`no session in ${page.url()}`);
  return decodeURIComponent(m[1]);
}

const lastAnswer = (page: Page) => page.locator(".msg-assistant").last();

describe("live updates", () => {
  let app: AppHandle;
  beforeAll(async () => {
    app = await startApp({ apiKey: TEST_KEY });
  });

  it("streams a turn started in another tab into this one as it comes", async () => {
    const { page: a, context } = await openPage(app);
    await ask(a, "First question");
    await waitFor(async () => (await lastAnswer(a).getAttribute("data-status")) === "done", 15_000, "the first answer");
    const id = openSessionId(a);

    const b = await context.newPage();
    await b.goto(`${app.url}/chat/${id}`);
    await b.locator(".msg-user .bubble", { hasText: "First question" }).waitFor();

    await ask(a, "Second question [tokens:40] [interval:150]");
    // Tab B shows the question and the growing answer while it streams.
    await b.locator(".msg-user .bubble", { hasText: "Second question" }).waitFor({ timeout: 5_000 });
    const partial = await waitFor(
      async () => {
        const el = lastAnswer(b);
        const txt = (await el.innerText()).trim();
        return (await el.getAttribute("data-status")) === "streaming" && txt.includes("tok3") ? txt : null;
      },
      5_000,
      "streaming text in the second tab",
    );
    expect(partial).not.toContain("tok40");
    if (SHOTS) await b.screenshot({ path: `${SHOTS}/two-tabs-streaming.png` });
    await waitFor(async () => (await lastAnswer(b).getAttribute("data-status")) === "done", 15_000, "the end in tab B");
    expect(await lastAnswer(b).innerText()).toContain("tok40");
    expect(await b.locator(".msg-user").count()).toBe(2);
  });

  it("notes an answer that failed in place, after the toast", async () => {
    const { page } = await openPage(app);
    await ask(page, "Please fail [error]");
    const note = page.locator(".msg-assistant .rd-note");
    await note.waitFor({ timeout: 10_000 });
    expect(await note.innerText()).toBe(text("messageAnswerFailed"));
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/failed-answer-note.png` });
  });

  it("says when the feed is refused, and recovers once the page is admitted again", async () => {
    const { page, context } = await openPage(app);
    await ask(page, "Before the refusal");
    await waitFor(async () => (await lastAnswer(page).getAttribute("data-status")) === "done", 15_000, "the answer");
    const id = openSessionId(page);
    // The cookie is lost and the program restarts: the feed's next
    // connection is answered with 401 and closed for good.
    const cookies = await context.cookies();
    await context.clearCookies();
    await app.stopServer();
    await app.startServer();
    await page.getByText(text("feedAccessLost")).waitFor({ timeout: 20_000 });
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/feed-denied.png` });

    // Admitted again (as the token link does): the feed comes back by itself
    // and live updates flow.
    await context.addCookies(cookies);
    await page.getByText(text("feedAccessLost")).waitFor({ state: "detached", timeout: 20_000 });
    await app.api("POST", `/api/sessions/${id}/turns`, { text: "Asked through the API", attachmentIds: [], latestReminder: "" });
    await page.locator(".msg-user .bubble", { hasText: "Asked through the API" }).waitFor({ timeout: 10_000 });
    await waitFor(async () => (await lastAnswer(page).getAttribute("data-status")) === "done", 15_000, "the new answer");
  });
});
