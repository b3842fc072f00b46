// Answers inside the application, against the real program and the fake LLM
// service: a rich answer (thinking, a web search cited in the text, a
// table, code and math) and a question with a file, in both languages and
// both themes, with the side panel of sources beside the conversation.
// Screenshots go to /tmp/shots/integrated/.
import { mkdirSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locale } from "../src/locale";
import { openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

const shots = "/tmp/shots/integrated";
const QUESTION = "Why is the sky blue? [think] [search] [md]";

let app: AppHandle;
let sessionId = "";

interface Detail {
  hasOpenTurn: boolean;
  turns: { answer?: { status: string } }[];
}

async function idle(id: string): Promise<void> {
  await waitFor(
    async () => {
      const d = await app.api<Detail>("GET", `/api/sessions/${id}`);
      return !d.hasOpenTurn && d.turns.every((t) => t.answer && t.answer.status !== "streaming");
    },
    20_000,
    "the session to be idle",
  );
}

// Uploads a small text file through the local API; answers its id.
async function upload(name: string, body: string): Promise<string> {
  const form = new FormData();
  form.append("file", new Blob([body], { type: "text/plain" }), name);
  const res = await fetch(`${app.url}/api/attachments`, {
    method: "POST",
    headers: { Authorization: `Bearer ${app.token}` },
    body: form,
  });
  if (!res.ok) throw new Error(`upload: ${res.status} ${await res.text()}`);
  return ((await res.json()) as { id: string }).id;
}

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  app = await startApp({ apiKey: TEST_KEY });
  await app.api("PUT", "/api/settings", { thinking: true });
  sessionId = (await app.api<{ id: string }>("POST", "/api/sessions", {})).id;
  const file = await upload("notes.txt", "x".repeat(2048));
  await app.api("POST", `/api/sessions/${sessionId}/turns`, { text: QUESTION, attachmentIds: [file], latestReminder: "" });
  await idle(sessionId);
});

afterAll(stop);

// Opens the session and waits until its answer is fully drawn: formulas
// typeset and code highlighted (both load on first use).
async function openRich(page: Page): Promise<void> {
  await page.locator(`.session-item[data-session-id="${sessionId}"] .session-open`).click();
  await page.locator(".msg-assistant[data-status=done] .rd-math-display .katex-display").waitFor({ timeout: 30_000 });
  await page.locator(".msg-assistant .rd-code pre.language-python .token.keyword").first().waitFor({ timeout: 30_000 });
  await page.evaluate(() => document.fonts.ready);
}

const variants: { locale: Locale; scheme: "light" | "dark" }[] = [
  { locale: "zh-CN", scheme: "light" },
  { locale: "zh-CN", scheme: "dark" },
  { locale: "en-US", scheme: "light" },
  { locale: "en-US", scheme: "dark" },
];

describe.each(variants)("a rich answer in $locale, $scheme", ({ locale, scheme }) => {
  it("draws every part once and opens the sources beside the conversation", async () => {
    const { page, pageErrors } = await openPage(app, { locale, colorScheme: scheme, viewport: { width: 1280, height: 900 } });
    await openRich(page);
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(scheme);

    const answer = page.locator(".msg-assistant").last();
    const facts = await answer.evaluate((el) => ({
      title: el.querySelector(".rd-title")?.textContent ?? "",
      thinking: el.querySelector(".rd-thinking")?.textContent ?? "",
      searchSteps: el.querySelectorAll(".rd-step-button").length,
      cites: [...el.querySelectorAll(".rd-body .rd-cite-chip")].map((c) => c.textContent),
      heading: el.querySelector(".rd-body h2")?.textContent,
      rows: el.querySelectorAll(".rd-body table tbody tr").length,
      inlineMath: el.querySelectorAll(".rd-math-inline .katex").length,
      actionRows: el.querySelectorAll(".msg-actions").length,
      lastIsActions: el.querySelector(".rd-answer")?.lastElementChild?.classList.contains("msg-actions") ?? false,
      fg: getComputedStyle(el.querySelector(".rd-body")!).color,
      codeBg: getComputedStyle(el.querySelector(".rd-code")!).backgroundColor,
    }));
    // Thinking was on and the answer has text; the service's thinking
    // blocks carry no time, so the title names the switch.
    expect(facts.title.replace("›", "")).toBe(text("thinkingSwitch", locale));
    expect(facts.thinking).toContain("Let me think about this question.");
    expect(facts.searchSteps).toBe(1);
    expect(facts.cites).toEqual(["1"]);
    expect(facts.heading).toBe("A short overview");
    expect(facts.rows).toBe(2);
    expect(facts.inlineMath).toBe(1);
    expect(facts.actionRows).toBe(1);
    expect(facts.lastIsActions).toBe(true);
    // The theme's colours reach the renderer: light text on dark, and the
    // other way round.
    const lum = (css: string) => {
      const [r, g, b] = (css.match(/\d+(\.\d+)?/g) ?? []).map(Number);
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    expect(lum(facts.fg) > 128).toBe(scheme === "dark");
    expect(lum(facts.codeBg) > 128).toBe(scheme === "light");
    expect(await answer.getByRole("button", { name: text("ttsReadAloud", locale) }).count()).toBe(1);
    expect(await answer.getByRole("button", { name: text("chatRegenerate", locale) }).isEnabled()).toBe(true);

    // The question's file as a card with its extension and size.
    const card = page.locator(".msg-user .rd-file");
    expect(await card.count()).toBe(1);
    expect(await card.innerText()).toMatch(/notes\.txt\s+txt\s+2\.0 KB/i);

    await page.evaluate(() => document.querySelector(".chat-scroll")?.scrollTo(0, 0));
    // Hovering the citation shows its source card.
    await answer.locator(".rd-body .rd-cite-chip").hover();
    const cite = answer.locator(".rd-body .rd-cite-card");
    await cite.waitFor();
    expect(await cite.innerText()).toContain("Example one");
    await page.screenshot({ path: `${shots}/rich-${locale}-${scheme}-top.png` });
    await page.mouse.move(5, 5);
    await page.evaluate(() => document.querySelector(".chat-scroll")?.scrollTo(0, 1e6));
    await page.screenshot({ path: `${shots}/rich-${locale}-${scheme}-end.png` });

    // The summary opens the side panel right of the conversation; the same
    // click closes it.
    const summary = answer.locator(".rd-summary");
    expect(await summary.innerText()).toContain(text("messageSearchSummaries", locale, { count: 2 }));
    await summary.click();
    const panel = page.locator(".rd-side");
    await panel.waitFor();
    expect(await panel.locator(".rd-card").count()).toBe(2);
    expect(await panel.getByRole("heading").innerText()).toBe(text("searchResult", locale));
    const side = (await panel.boundingBox())!;
    const chat = (await page.locator(".chat").boundingBox())!;
    expect(side.x + side.width).toBeCloseTo(1280, 0);
    expect(chat.x + chat.width).toBeLessThanOrEqual(side.x + 1);
    expect(side.height).toBeCloseTo(900, 0);
    await page.screenshot({ path: `${shots}/panel-${locale}-${scheme}.png` });
    await summary.click();
    await panel.waitFor({ state: "detached" });

    // The search step opens the step's results; the close button closes.
    await answer.locator(".rd-step-button").click();
    await panel.locator(".rd-card").first().waitFor();
    await panel.getByRole("button", { name: text("messageClose", locale) }).click();
    await panel.waitFor({ state: "detached" });
    expect(pageErrors).toEqual([]);
  });
});

describe("the side panel", () => {
  it("closes when another session opens, when the last message changes, and lies over a narrow page", async () => {
    const { page, pageErrors } = await openPage(app, { locale: "en-US" });
    const other = (await app.api<{ id: string }>("POST", "/api/sessions", {})).id;
    await app.api("POST", `/api/sessions/${other}/turns`, { text: "Another chat", attachmentIds: [], latestReminder: "" });
    await idle(other);
    await page.reload();
    await openRich(page);
    const panel = page.locator(".rd-side");

    await page.locator(".rd-summary").click();
    await panel.waitFor();
    await page.locator(`.session-item[data-session-id="${other}"] .session-open`).click();
    await panel.waitFor({ state: "detached" });

    await openRich(page);
    await page.locator(".rd-summary").click();
    await panel.waitFor();
    // New chat: no sources beside it.
    await page.getByRole("button", { name: text("sessionNewChat") }).first().click();
    await page.getByText(text("welcomeMessageChat250808")).waitFor();
    expect(await panel.count()).toBe(0);

    await openRich(page);
    await page.locator(".rd-summary").click();
    await panel.waitFor();
    const box = page.getByRole("textbox", { name: text("chatInputPlaceholderChat") });
    await box.fill("One more question");
    await box.press("Enter");
    await page.locator(".msg-user .bubble", { hasText: "One more question" }).waitFor();
    await panel.waitFor({ state: "detached" });
    await waitFor(async () => (await page.locator(".msg-assistant").last().getAttribute("data-status")) === "done", 15_000, "the answer");

    // On a narrow page the panel lies over the conversation, at full height.
    await page.setViewportSize({ width: 390, height: 800 });
    await page.locator(".rd-summary").first().click();
    await panel.waitFor();
    const side = (await panel.boundingBox())!;
    expect(side.x).toBeGreaterThanOrEqual(0);
    expect(side.x + side.width).toBeCloseTo(390, 0);
    expect(side.height).toBeCloseTo(800, 0);
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".rd-side")!).position)).toBe("fixed");
    await page.screenshot({ path: `${shots}/panel-narrow.png` });
    await panel.getByRole("button", { name: text("messageClose") }).click();
    await panel.waitFor({ state: "detached" });
    expect(pageErrors).toEqual([]);
  });
});
