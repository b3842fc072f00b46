// Search across conversations in a real browser against the real program:
// a hit in a version of a question that is not the shown one opens its
// conversation on that version, scrolled to the turn, with the searched
// word flashed in it; by mouse on a wide window and by keys in the drawer
// of a narrow one.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { SearchPage } from "../src/api/search";
import type { SessionDetail, SessionView, Turn } from "../src/api/types";
import { openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

afterAll(stop);

const WORD = "walrus"; // only in the first version of the second question (and its answer)

let app: AppHandle;
let sessionId = "";
let hidden: Turn; // the version searched for, not shown
let shown: Turn; // the edited version, shown
let title = "";

async function waitIdle(id: string): Promise<void> {
  await waitFor(
    async () => {
      const d = await app.api<SessionDetail>("GET", `/api/sessions/${id}`);
      return !d.hasOpenTurn && d.turns.every((t) => t.answer && t.answer.status !== "streaming");
    },
    20_000,
    "the session to be idle",
  );
}

async function ask(body: Record<string, unknown>): Promise<Turn> {
  const turn = await app.api<Turn>("POST", `/api/sessions/${sessionId}/turns`, { latestReminder: "", ...body });
  await waitIdle(sessionId);
  return turn;
}

beforeAll(async () => {
  app = await startApp({ apiKey: TEST_KEY });
  ({ id: sessionId } = await app.api<{ id: string }>("POST", "/api/sessions", {}));
  await ask({ text: "Plan a quiet weekend at home", attachmentIds: [] });
  hidden = await ask({ text: `Where does the ${WORD} colony rest in winter?`, attachmentIds: [] });
  shown = await ask({ editOf: hidden.id, text: "Where do penguins rest in winter?" });
  const d = await app.api<SessionDetail>("GET", `/api/sessions/${sessionId}`);
  expect(d.path).toContain(shown.id);
  expect(d.path).not.toContain(hidden.id);
  const list = await app.api<{ sessions: SessionView[] }>("GET", "/api/sessions");
  title = list.sessions.find((s) => s.id === sessionId)?.title ?? "";
  // The server indexes new turns as they are written; wait until the
  // question is found through the API.
  await waitFor(
    async () => {
      const r = await app.api<SearchPage>("GET", `/api/search?q=${WORD}`);
      return r.results.some((h) => h.turnId === hidden.id && h.where === "question");
    },
    15_000,
    "the hidden question to be indexed",
  );
});

const questionRow = (page: Page, turnId: string) => page.locator(`.conversation-row:has([data-message-id="q:${turnId}"])`);
const hitOption = (page: Page, turnId: string, where: string) => page.locator(`[role="option"][data-turn-id="${turnId}"][data-where="${where}"]`);

// The words flashed now (lower-cased), and whether each lies in the
// question of `turnId` inside the visible part of the chat's scroller.
async function flashed(page: Page, turnId: string): Promise<{ words: string[]; placed: boolean }> {
  return page.evaluate((id) => {
    const words: string[] = [];
    let placed = true;
    const h = CSS.highlights.get("search-hit");
    const view = document.querySelector(".chat-scroll")!.getBoundingClientRect();
    h?.forEach((r) => {
      const range = r as Range;
      words.push(range.toString().toLowerCase());
      const el = range.startContainer.parentElement;
      const box = range.getBoundingClientRect();
      if (!el?.closest(`[data-message-id="q:${id}"]`) || box.top < view.top || box.bottom > view.bottom) placed = false;
    });
    return { words, placed };
  }, turnId);
}

describe("search across conversations", () => {
  it("opens a hit in a version that is not shown: that version, its turn in view, the word flashed", async () => {
    const { page, pageErrors } = await openPage(app, { locale: "en-US" });
    await page.getByText(text("welcomeMessageChat250808")).waitFor();
    const box = page.getByRole("combobox", { name: text("searchLabel") });

    await page.keyboard.press("Control+k");
    await waitFor(() => box.evaluate((el) => el === document.activeElement), 5_000, "the search box to take the focus");
    await page.keyboard.type(WORD, { delay: 30 });

    const option = hitOption(page, hidden.id, "question");
    await option.waitFor({ timeout: 10_000 });
    expect((await option.locator("mark").first().innerText()).toLowerCase()).toBe(WORD);
    expect(await page.locator(`[role="option"][data-turn-id="${shown.id}"]`).count()).toBe(0);
    const group = page.locator(".search-group", { has: option });
    expect(await group.locator(".search-group-title").innerText()).toBe(title.trim() || text("untitledChat"));

    await option.click();
    await page.waitForURL(`**/chat/${sessionId}`);
    const row = questionRow(page, hidden.id);
    await row.locator(".version-label", { hasText: "1 / 2" }).waitFor({ timeout: 10_000 });
    expect(await page.locator(`[data-message-id="q:${shown.id}"]`).count()).toBe(0);
    await waitFor(async () => (await flashed(page, hidden.id)).words.length > 0, 5_000, "the word to be flashed");
    const f = await flashed(page, hidden.id);
    expect(f.words.every((w) => w === WORD)).toBe(true);
    expect(f.placed).toBe(true);
    // The server was told: the hidden version is the shown one now.
    await waitFor(async () => (await app.api<SessionDetail>("GET", `/api/sessions/${sessionId}`)).path.includes(hidden.id), 5_000, "the choice to be saved");

    // The hits stay listed; Escape clears them and brings the list back.
    await box.press("Escape");
    expect(await box.inputValue()).toBe("");
    await page.locator(`.session-item[data-session-id="${sessionId}"]`).waitFor();
    expect(pageErrors).toEqual([]);
  });

  it("works by keys in the drawer of a narrow window, and says when nothing is found", async () => {
    await app.api("POST", `/api/sessions/${sessionId}/select`, { turnId: shown.id });
    const { page, pageErrors } = await openPage(app, { locale: "zh-CN", viewport: { width: 390, height: 820 } });
    await page.goto(`${app.url}/chat/${sessionId}`);
    await questionRow(page, shown.id).locator(".version-label", { hasText: "2 / 2" }).waitFor({ timeout: 10_000 });
    const box = page.getByRole("combobox", { name: text("searchLabel", "zh-CN") });

    // "/" outside a text field opens the drawer with the box focused.
    await page.locator(".chat-scroll").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("/");
    await waitFor(() => box.evaluate((el) => el === document.activeElement), 5_000, "the search box to take the focus");
    expect(await page.locator(".sider").getAttribute("class")).not.toContain("sider-hidden");

    await page.keyboard.type("zzqxnothing");
    await page.getByText(text("searchNoResults", "zh-CN")).waitFor({ timeout: 10_000 });

    await box.fill(WORD);
    await hitOption(page, hidden.id, "question").waitFor({ timeout: 10_000 });
    // Down to the question hit, then Enter.
    const ids = await page.locator('[role="option"]').evaluateAll((els) => els.map((e) => e.id));
    const target = await hitOption(page, hidden.id, "question").getAttribute("id");
    const steps = ids.indexOf(target!);
    expect(await box.getAttribute("aria-activedescendant")).toBe(ids[0]);
    for (let i = 0; i < steps; i++) await box.press("ArrowDown");
    expect(await box.getAttribute("aria-activedescendant")).toBe(target);
    await box.press("Enter");

    // The drawer closes as opening a session from the list does.
    await waitFor(async () => (await page.locator(".sider").getAttribute("class"))?.includes("sider-hidden"), 5_000, "the drawer to close");
    await questionRow(page, hidden.id).locator(".version-label", { hasText: "1 / 2" }).waitFor({ timeout: 10_000 });
    await waitFor(async () => (await flashed(page, hidden.id)).words.includes(WORD), 5_000, "the word to be flashed");
    expect((await flashed(page, hidden.id)).placed).toBe(true);
    expect(pageErrors).toEqual([]);
  });
});
