// A long conversation in a real browser against the real program: only the
// rows near the viewport are drawn, the rest wait as placeholders that hold
// their text for search in page (which finds and reveals it); scrolling up
// draws them without moving what is on screen, and rows left far behind go
// back to placeholders; jump to the end, a version switch in the middle,
// and an answer streaming at the end followed unless the reader scrolled up.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { ImportMessage, ImportSessionRequest, ImportSessionResult } from "../src/api/history";
import type { SessionDetail } from "../src/api/types";
import { openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

afterAll(stop);

const TURNS = 60;
const BRANCH_AT = 30; // the turn whose question has a second version

// An answer of about one screen, with a word of its own.
function answerText(k: number): string {
  const para = (p: number) =>
    `Paragraph ${p} of answer ${k}: keep the first version plain, measure it under a realistic load, and add parts only when the numbers ask for them.`;
  // Headings and a table: drawn taller than a placeholder guesses, so that
  // drawing rows above the viewport moves the content unless it is kept.
  const table = "| Setting | Value |\n|---|---|\n" + Array.from({ length: 6 }, (_, i) => `| s${i} | ${i * k} |`).join("\n");
  return `## Answer ${k}\n\nMarker word zebra${k}x.\n\n${Array.from({ length: 8 }, (_, p) => `### Part ${p + 1}\n\n${para(p + 1)}`).join("\n\n")}\n\n${table}`;
}

// TURNS answered turns on one path; turn BRANCH_AT's question has a second
// version that starts a branch of two turns.
function longChat(): ImportSessionRequest {
  const t0 = Date.now() - 10 * 86_400_000;
  const messages: ImportMessage[] = [];
  for (let k = 1; k <= TURNS; k++) {
    const at = t0 + k * 60_000;
    messages.push({ id: `q${k}`, role: "user", content: `Question ${k}`, createdAt: at, parentId: k === 1 ? null : `a${k - 1}`, selectedChildId: `a${k}`, files: [] });
    messages.push({
      id: `a${k}`,
      role: "assistant",
      createdAt: at + 1000,
      parentId: `q${k}`,
      selectedChildId: k < TURNS ? `q${k + 1}` : null,
      blocks: [{ type: "text", text: answerText(k) }],
      status: "done",
      thinking: false,
      search: false,
    });
  }
  // The other branch: two turns from the second version of the question.
  let at = t0 + (TURNS + 1) * 60_000;
  let parent = `a${BRANCH_AT - 1}`;
  for (const b of [1, 2]) {
    messages.push({ id: `qb${b}`, role: "user", content: b === 1 ? `Question ${BRANCH_AT}, asked again` : "And then?", createdAt: at, parentId: parent, selectedChildId: `ab${b}`, files: [] });
    messages.push({
      id: `ab${b}`,
      role: "assistant",
      createdAt: at + 1000,
      parentId: `qb${b}`,
      selectedChildId: b === 1 ? "qb2" : null,
      blocks: [{ type: "text", text: answerText(100 + b).replace(`zebra${100 + b}x`, `other branch ${b}`) }],
      status: "done",
      thinking: false,
      search: false,
    });
    parent = `ab${b}`;
    at += 60_000;
  }
  return { title: "A long chat", createdAt: t0, updatedAt: at, messages };
}

// Where an element is relative to the chat's scroller (top, bottom, and the
// scroller's height), or null when it is missing.
async function place(page: Page, selector: string): Promise<{ top: number; bottom: number; view: number } | null> {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const sc = document.querySelector(".chat-scroll");
    if (!el || !sc) return null;
    const r = el.getBoundingClientRect();
    const v = sc.getBoundingClientRect();
    return { top: r.top - v.top, bottom: r.bottom - v.top, view: v.height };
  }, selector);
}

const row = (i: number) => `.conversation-row[data-index="${i}"]`;
const drawnRow = (i: number) => `.conversation-row[data-index="${i}"]:not(.conversation-row-placeholder)`;
const placeholders = (page: Page) => page.locator(".conversation-row-placeholder").count();

describe("a long conversation", () => {
  let app: AppHandle;
  let page: Page;
  beforeAll(async () => {
    app = await startApp({ apiKey: TEST_KEY });
    const { session } = await app.api<ImportSessionResult>("POST", "/api/sessions/import", longChat());
    // The import shows the branch made last; the long one is chosen here.
    const detail = await app.api<SessionDetail>("GET", `/api/sessions/${session.id}`);
    const main = detail.turns.find((t) => t.q.text === `Question ${BRANCH_AT}`);
    await app.api("POST", `/api/sessions/${session.id}/select`, { turnId: main!.id });
    ({ page } = await openPage(app, { locale: "en-US" }));
    await page.goto(`${app.url}/chat/${session.id}`);
  });

  it("opens on its last answer and draws only the rows near it", async () => {
    const last = page.locator(".msg-assistant", { hasText: `zebra${TURNS}x` });
    await last.waitFor({ timeout: 15_000 });
    // The rows before the last ones are mounted in steps after it shows.
    await waitFor(async () => (await page.locator(".conversation-row").count()) === 2 * TURNS, 5_000, "every row mounted");
    const p = await place(page, row(2 * TURNS - 1));
    expect(p!.bottom).toBeGreaterThan(0);
    expect(p!.top).toBeLessThan(p!.view);
    // Far rows wait as placeholders.
    await waitFor(async () => (await place(page, drawnRow(0))) === null && (await placeholders(page)) > TURNS, 3_000, "the early rows to stay placeholders");
  });

  it("finds the text of an answer not drawn yet by search in page, and draws it", async () => {
    expect(await page.locator(".msg-assistant", { hasText: "zebra5x" }).count()).toBe(0);
    // Wrapping around, as the browser's find bar does: the search starts at
    // the caret, which is in the composer below the conversation.
    const found = await page.evaluate(() =>
      (window as unknown as { find: (s: string, c: boolean, b: boolean, wrap: boolean) => boolean }).find("zebra5x", false, false, true),
    );
    expect(found).toBe(true);
    await page.locator(".msg-assistant", { hasText: "zebra5x" }).waitFor({ timeout: 5_000 });
  });

  it("draws earlier answers when scrolled up, keeping what is on screen in place", async () => {
    const target = 40; // a question row in the middle
    await page.evaluate((sel) => document.querySelector(sel)!.scrollIntoView({ block: "start" }), row(target));
    await waitFor(() => place(page, drawnRow(target)), 5_000, "the row scrolled to to be drawn");
    // The answer above it is drawn too (it is near): taller than its
    // placeholder, yet the row stays at the top.
    await waitFor(() => place(page, drawnRow(target - 1)), 5_000, "the answer above to be drawn");
    await page.waitForTimeout(300);
    const p = await place(page, row(target));
    expect(Math.abs(p!.top)).toBeLessThanOrEqual(2);
    expect(await page.locator(drawnRow(target)).innerText()).toContain(`Question ${target / 2 + 1}`);

    await page.evaluate(() => (document.querySelector(".chat-scroll")!.scrollTop = 0));
    await page.locator(".msg-assistant", { hasText: "zebra1x" }).waitFor({ timeout: 5_000 });
  });

  it("jumps to the end", async () => {
    const jump = page.getByRole("button", { name: text("chatJumpToBottom") });
    await jump.click();
    await waitFor(async () => {
      const p = await place(page, row(2 * TURNS - 1));
      return p !== null && p.bottom > 0 && p.bottom <= p.view + 2 && (await jump.count()) === 0;
    }, 10_000, "the last answer at the bottom and the jump button gone");
  });

  it("undraws rows far from the viewport, keeping their height and their text for search, except a row worked in", async () => {
    const scroller = ".chat-scroll";
    await page.evaluate((sel) => (document.querySelector(sel)!.scrollTop = 0), scroller);
    await waitFor(() => place(page, drawnRow(1)), 5_000, "the first answer drawn");
    await waitFor(() => place(page, drawnRow(2)), 5_000, "the second question drawn");
    await page.waitForTimeout(300);
    const first = await place(page, row(1));
    await page.locator(`${drawnRow(2)} .bubble`).click(); // worked in: stays drawn
    const farDrawn = async () => (await place(page, drawnRow(1))) === null && (await place(page, drawnRow(0))) === null;

    // To the end: the rows at the top are far now and wait as placeholders
    // of the height they had, and what is on screen does not move.
    await page.getByRole("button", { name: text("chatJumpToBottom") }).click();
    await waitFor(farDrawn, 10_000, "the first rows to be undrawn");
    await page.waitForTimeout(300);
    const end = await place(page, row(2 * TURNS - 1));
    expect(end!.bottom).toBeGreaterThan(0);
    expect(end!.bottom).toBeLessThanOrEqual(end!.view + 2);
    const again = await page.evaluate((sel) => document.querySelector(sel)!.getBoundingClientRect().height, row(1));
    expect(Math.abs(again - (first!.bottom - first!.top))).toBeLessThanOrEqual(1);
    expect(await place(page, drawnRow(2))).not.toBeNull();
    const drawnRows = await page.locator(".conversation-row:not(.conversation-row-placeholder)").count();
    expect(drawnRows).toBeLessThan(TURNS);

    // Search in page still finds the undrawn answer (above the click, so
    // the search wraps around), which is drawn again.
    const found = await page.evaluate(() =>
      (window as unknown as { find: (s: string, cs: boolean, back: boolean, wrap: boolean) => boolean }).find("zebra1x", false, false, true),
    );
    expect(found).toBe(true);
    await page.locator(".msg-assistant", { hasText: "zebra1x" }).waitFor({ timeout: 5_000 });
  });

  it("switches a version in the middle, keeping the switcher in place, and back", async () => {
    const q = 2 * (BRANCH_AT - 1); // the question row with two versions
    await page.evaluate((sel) => document.querySelector(sel)!.scrollIntoView({ block: "center" }), row(q));
    await waitFor(() => place(page, `${drawnRow(q)} [data-version-switcher]`), 5_000, "the switcher to be drawn");
    await page.waitForTimeout(300);
    const before = await place(page, `${row(q)} [data-version-switcher]`);
    await page.locator(row(q)).getByRole("button", { name: text("chatVersionNext") }).click();
    await page.locator(".msg-assistant", { hasText: "other branch 1" }).waitFor({ timeout: 10_000 });
    expect(await page.locator(`${row(q)} .version-label`).innerText()).toBe("2 / 2");
    // The branch's second turn comes with the reload that follows the choice.
    await waitFor(async () => (await page.locator(".conversation-row").count()) === q + 4, 10_000, "the whole branch");
    const after = await place(page, `${row(q)} [data-version-switcher]`);
    expect(Math.abs(after!.top - before!.top)).toBeLessThanOrEqual(4);

    // Back: the long branch returns, drawn where it is seen.
    await page.locator(row(q)).getByRole("button", { name: text("chatVersionPrevious") }).click();
    await waitFor(async () => (await page.locator(".conversation-row").count()) === 2 * TURNS, 10_000, "the long branch again");
    expect(await page.locator(`${row(q)} .version-label`).innerText()).toBe("1 / 2");
    await waitFor(() => place(page, drawnRow(q + 1)), 5_000, "the answer below the switcher drawn");
    expect(await page.locator(drawnRow(q + 1)).innerText()).toContain(`zebra${BRANCH_AT}x`);
  });
  it("follows an answer streaming at the end, and stays where the reader scrolled up to", async () => {
    const scroll = () =>
      page.evaluate(() => {
        const s = document.querySelector(".chat-scroll")!;
        return { top: s.scrollTop, gap: s.scrollHeight - s.scrollTop - s.clientHeight, view: s.clientHeight };
      });
    const jump = page.getByRole("button", { name: text("chatJumpToBottom") });
    if ((await jump.count()) > 0) await jump.click();
    await waitFor(async () => (await scroll()).gap <= 2, 10_000, "the end");

    const box = page.getByRole("textbox", { name: text("chatInputPlaceholderChat") });
    await box.fill("A long one [tokens:900] [interval:8]");
    await box.press("Enter");
    const answer = page.locator(`${row(2 * TURNS + 1)} .msg-assistant`);
    const status = () => answer.getAttribute("data-status", { timeout: 1_000 }).catch(() => null);
    await waitFor(async () => (await status()) === "streaming", 10_000, "the answer streaming");
    const startHeight = await answer.evaluate((el) => el.getBoundingClientRect().height);

    // While it grows, the end stays in view (within the distance that
    // counts as the bottom, plus what one token adds before the next frame).
    let worst = 0;
    let grownBy = 0;
    for (let i = 0; i < 8 && (await status()) === "streaming"; i++) {
      await page.waitForTimeout(250);
      worst = Math.max(worst, (await scroll()).gap);
      grownBy = (await answer.evaluate((el) => el.getBoundingClientRect().height)) - startHeight;
    }
    expect(grownBy).toBeGreaterThan(100);
    expect(worst).toBeLessThanOrEqual(60);

    // Scrolled up in the middle of it: what is on screen stays put.
    if ((await status()) === "streaming") {
      await page.evaluate(() => (document.querySelector(".chat-scroll")!.scrollTop -= 400));
      const held = (await scroll()).top;
      await page.waitForTimeout(600);
      const now = await scroll();
      expect(Math.abs(now.top - held)).toBeLessThanOrEqual(2);
      expect(now.gap).toBeGreaterThan(300);
      await jump.click();
    }
    await waitFor(async () => (await status()) === "done", 20_000, "the answer's end");
    await waitFor(async () => (await scroll()).gap <= 2, 5_000, "the end in view after the answer");
    expect(await answer.innerText()).toContain("tok900");
  });
});
