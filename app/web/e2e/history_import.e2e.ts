// The history import in the browser against the real program: pick a
// generated export in the data tab, watch the progress and the tally, and
// open an imported session with its image. An image shared by two
// conversations survives the deletion of one of them. Deleting every chat
// from the data tab empties the list.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, sleep, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";
import { ask, conversation, exportEntries, fileRecord, reply } from "../src/history/testing/export_fixture";
import { makeZip } from "../src/history/testing/make_zip";

// A 2×2 PNG, so that the page can draw it.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP438AARAwQCgAt7gX9iz9uhAAAAABJRU5ErkJggg==",
  "base64",
);

let app: AppHandle;
let dir: string;
let archive: string;

beforeAll(async () => {
  app = await startApp({ apiKey: TEST_KEY });
  dir = mkdtempSync(join(tmpdir(), "history-e2e-"));
  archive = join(dir, "export.zip");
  const cat = fileRecord("img-cat", "cat.png", "chat_sessions/c1_files/cat.png", true, PNG.length);
  const entries = exportEntries([
    {
      doc: conversation("c1", [ask(1, null, "What is in this picture?", [cat, fileRecord("doc-1", "notes.pdf", null, false, 10)]), reply(2, 1, "A tiny cat.")], 2, "Cat picture"),
      files: [{ name: "chat_sessions/c1_files/cat.png", data: new Uint8Array(PNG), method: 0 }],
    },
    {
      // The same image again, named by its file id only.
      doc: conversation("c2", [ask(1, null, "The cat again", [fileRecord("img-cat", "cat.png", null, true, PNG.length)]), reply(2, 1, "Same cat.")], 2, "Cat again"),
    },
    {
      doc: conversation("c3", [ask(1, null, "Pick a number"), reply(2, 1, "Seven"), reply(3, 1, "Three")], 2, "Two answers"),
    },
  ]);
  writeFileSync(archive, makeZip(entries).bytes);
});

afterAll(async () => {
  await stop();
  rmSync(dir, { recursive: true, force: true });
});

interface SessionView {
  id: string;
  title: string;
}
interface Detail {
  turns: { id: string; q: { text: string; attachments?: { id?: string; name: string; isImage?: boolean }[] }; answer?: { blocks: { text?: string }[] } }[];
  path: string[];
}

describe("history import", () => {
  it("imports an export from the data tab and shows the session with its image", async () => {
    const { page, pageErrors } = await openPage(app, { query: "settings=1" });
    // Slow the imports down a little so the progress line can be seen.
    await page.route("**/api/sessions/import", async (route) => {
      await sleep(400);
      await route.continue();
    });
    await page.locator("#settings-tab-data").click();
    await page.getByTestId("history-import-file").setInputFiles(archive);
    await page.getByText(text("historyImportConfirmDescription")).waitFor();
    await page.getByRole("button", { name: text("historyImportConfirm"), exact: true }).click();

    const progress = page.locator(".data-progress");
    await waitFor(async () => /Conversations [123]\/3 · images [0-9]\/2/.test((await progress.textContent()) ?? ""), 20_000, "the progress line");
    expect(await page.getByRole("button", { name: text("historyImportButton") }).isDisabled()).toBe(true);

    const outcome = page.locator(".data-outcome");
    await outcome.waitFor({ timeout: 30_000 });
    expect(await outcome.textContent()).toBe(text("historyImported", "en-US", { count: 3 }));

    const sessions = (await app.api<{ sessions: SessionView[] }>("GET", "/api/sessions")).sessions;
    expect(sessions.map((s) => s.title).sort()).toEqual(["Cat again", "Cat picture", "Two answers"]);

    // The older of two answers was the one shown last, so it stays selected.
    const three = sessions.find((s) => s.title === "Two answers")!;
    const d3 = await app.api<Detail>("GET", `/api/sessions/${three.id}`);
    expect(d3.turns).toHaveLength(2);
    expect(d3.turns.find((t) => t.id === d3.path.at(-1))?.answer?.blocks[0].text).toBe("Seven");

    // Open the first conversation from the list: its question shows the image.
    await page.keyboard.press("Escape");
    await page.getByText("Cat picture").first().click();
    const img = page.locator('img[alt="cat.png"]');
    await img.waitFor();
    await waitFor(() => img.evaluate((el) => (el as HTMLImageElement).complete && (el as HTMLImageElement).naturalWidth === 2), 10_000, "the image to load");
    expect(await page.getByText("A tiny cat.").count()).toBeGreaterThan(0);
    expect(pageErrors).toEqual([]);
  });

  it("gives each conversation its own copy of a shared image", async () => {
    const sessions = (await app.api<{ sessions: SessionView[] }>("GET", "/api/sessions")).sessions;
    const attOf = async (title: string) => {
      const id = sessions.find((s) => s.title === title)!.id;
      const d = await app.api<Detail>("GET", `/api/sessions/${id}`);
      return { id, atts: d.turns[0].q.attachments ?? [] };
    };
    const one = await attOf("Cat picture");
    const two = await attOf("Cat again");
    expect(one.atts.map((a) => [a.name, a.isImage === true, a.id !== ""])).toEqual([
      ["cat.png", true, true],
      ["notes.pdf", false, true],
    ]);
    expect(two.atts[0].id).not.toBe(one.atts[0].id);

    await app.api("DELETE", `/api/sessions/${two.id}`);
    const res = await fetch(`${app.url}/api/attachments/${one.atts[0].id}`, { headers: { Authorization: `Bearer ${app.token}` } });
    expect(res.status).toBe(200);
    expect(Buffer.from(await res.arrayBuffer()).equals(PNG)).toBe(true);
  });

  it("deletes every chat from the data tab after a confirmation", async () => {
    const before = (await app.api<{ sessions: SessionView[] }>("GET", "/api/sessions")).sessions;
    expect(before.length).toBeGreaterThan(0);
    const { page, pageErrors } = await openPage(app, { query: "settings=1" });
    await page.locator("#settings-tab-data").click();
    await page.locator('[data-setting="delete-all"] button').click();
    const dialog = page.getByRole("dialog").filter({ hasText: text("deleteAllSessionsModalDescription") });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: text("delete"), exact: true }).click();
    await page.getByText(text("historyDeleted", "en-US", { deleted: before.length })).waitFor({ timeout: 10_000 });
    expect((await app.api<{ sessions: SessionView[] }>("GET", "/api/sessions")).sessions).toEqual([]);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.getByText("Cat picture").count()) === 0, 5_000, "the list to empty");
    expect(pageErrors).toEqual([]);
  });
});
