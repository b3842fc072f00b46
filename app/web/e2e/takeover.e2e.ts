// The take-over dialog in a real browser against the real program and the
// fake share site: a share link in pasted text becomes a local session with
// its branches and the attachment notice; failures stay in the dialog in the
// page's language; the mobile host's shared text opens the dialog.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";
import { envelope, startShareSite, type ShareSite } from "./share_site";
import { OFFICIAL_CHAT_HOST } from "../src/takeover/share_link";

let site: ShareSite;
let app: AppHandle;

beforeAll(async () => {
  site = await startShareSite();
  app = await startApp({ apiKey: TEST_KEY, kv: { dev_share_base_url: site.url } });
  await site.put(
    "tides42",
    envelope("Shared Conversation", [
      {
        message_id: 1,
        role: "USER",
        parent_id: null,
        inserted_at: 1700000000.25,
        fragments: [
          { type: "REQUEST", content: "How do tides work?" },
          { type: "FILE", files: [{ file_id: "f1", name: "moon.png", mime: "image/png", size: 2048 }] },
        ],
      },
      { message_id: 2, role: "ASSISTANT", parent_id: 1, status: "FINISHED", fragments: [{ type: "RESPONSE", content: "Gravity, first draft." }] },
      {
        message_id: 3,
        role: "ASSISTANT",
        parent_id: 1,
        status: "FINISHED",
        fragments: [
          { type: "THINK", content: "Think about the moon.", elapsed_secs: 1.5 },
          { type: "RESPONSE", content: "The moon pulls the sea." },
        ],
      },
    ]),
  );
});

afterAll(async () => {
  await stop();
  await site?.stop();
});

const link = (id: string) => `https://${OFFICIAL_CHAT_HOST}/share/${id}`;

function dialog(page: Page) {
  return page.getByRole("dialog", { name: text("takeoverTitle") });
}

async function openDialog(page: Page) {
  await page.getByRole("button", { name: text("sessionTakeoverButton") }).click();
  await dialog(page).waitFor();
}

describe("take-over dialog", () => {
  it("imports a share link out of pasted text and opens the new session", async () => {
    const { page, pageErrors } = await openPage(app);
    await openDialog(page);
    const field = dialog(page).getByPlaceholder(text("takeoverPlaceholder"));
    expect(await dialog(page).getByRole("button", { name: text("takeoverImport") }).isDisabled()).toBe(true);
    await field.fill(`Look at this: ${link("tides42")} — nice, right?`);
    await field.press("Enter");

    await dialog(page).waitFor({ state: "detached" });
    await waitFor(() => page.getByText(text("takeoverImportedWithWarning", "en-US", {
      warning: text("takeoverWarningReupload", "en-US", { count: 1 }),
    })).isVisible(), 10_000, "the import toast");
    await waitFor(() => /\/chat\//.test(page.url()), 10_000, "the new session to open");
    await page.getByText("The moon pulls the sea.").waitFor();
    await page.locator(".sider").getByText("How do tides work?").first().waitFor();

    const id = decodeURIComponent(/\/chat\/([^/?#]+)/.exec(page.url())![1]);
    const d = await app.api<{ turns: { q: { attachments?: { name: string }[] } }[]; path: string[] }>("GET", `/api/sessions/${id}`);
    expect(d.turns).toHaveLength(2);
    expect(d.path).toHaveLength(1);
    expect(d.turns[0].q.attachments?.[0]?.name).toBe("moon.png");
    expect(pageErrors).toEqual([]);
  });

  it("keeps failures in the dialog, in the page's language", async () => {
    const { page } = await openPage(app);
    await openDialog(page);
    const field = dialog(page).getByPlaceholder(text("takeoverPlaceholder"));
    const cases: [string, string][] = [
      [link("gone1"), text("takeoverErrorNotFound")],
      ["https://example.com/share/abc", text("takeoverErrorHost", "en-US", { host: OFFICIAL_CHAT_HOST })],
      // Not picked out as a link (the id must start with a letter or digit), so
      // the server sees it whole.
      [`https://${OFFICIAL_CHAT_HOST}/share/-abc`, text("takeoverErrorShareId")],
    ];
    for (const [input, message] of cases) {
      await field.fill(input);
      await dialog(page).getByRole("button", { name: text("takeoverImport") }).click();
      await dialog(page).getByRole("alert").getByText(message, { exact: true }).waitFor();
    }
    // Clear empties the field and disables the import.
    await dialog(page).getByRole("button", { name: text("takeoverClear") }).click();
    expect(await field.inputValue()).toBe("");
    expect(await dialog(page).getByRole("button", { name: text("takeoverImport") }).isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });

    const zh = await openPage(app, { locale: "zh-CN" });
    await zh.page.getByRole("button", { name: text("sessionTakeoverButton", "zh-CN") }).click();
    const zhDialog = zh.page.getByRole("dialog", { name: text("takeoverTitle", "zh-CN") });
    await zhDialog.getByPlaceholder(text("takeoverPlaceholder", "zh-CN")).fill(link("gone2"));
    await zhDialog.getByPlaceholder(text("takeoverPlaceholder", "zh-CN")).press("Enter");
    await zhDialog.getByRole("alert").getByText("分享不存在或已失效", { exact: true }).waitFor();
  });

  it("opens with the mobile host's shared text", async () => {
    const { page, context } = await openPage(app);
    await context.addInitScript((shared: string) => {
      let pending: string | null = shared;
      (window as unknown as { TessivAndroid: unknown }).TessivAndroid = {
        takePendingShare: () => {
          const t = pending;
          pending = null;
          return t;
        },
      };
    }, `分享一个对话 ${link("tides42")}`);
    await page.reload();
    await dialog(page).waitFor();
    expect(await dialog(page).getByPlaceholder(text("takeoverPlaceholder")).inputValue()).toBe(link("tides42"));
  });
});
