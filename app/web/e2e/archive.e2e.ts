// Taking data out in the browser against the real program: a conversation
// exported as Markdown and as JSON from its menu, the whole history
// exported from the data tab and restored on a second app (twice: the
// second time adds nothing).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { openPage, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";

const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP438AARAwQCgAt7gX9iz9uhAAAAABJRU5ErkJggg==",
  "base64",
);

interface SessionView {
  id: string;
  title: string;
}
interface Detail {
  turns: { q: { text: string; attachments?: { id?: string; name: string }[] }; answer?: { blocks: { text?: string }[] } }[];
}

let one: AppHandle;
let two: AppHandle;
let archivePath = "";

async function upload(app: AppHandle, name: string, bytes: Buffer, type: string): Promise<string> {
  const form = new FormData();
  form.append("file", new Blob([new Uint8Array(bytes)], { type }), name);
  const res = await fetch(`${app.url}/api/attachments`, { method: "POST", headers: { Authorization: `Bearer ${app.token}` }, body: form });
  expect(res.status).toBe(200);
  return ((await res.json()) as { id: string }).id;
}

async function sessions(app: AppHandle): Promise<SessionView[]> {
  return (await app.api<{ sessions: SessionView[] }>("GET", "/api/sessions")).sessions;
}

beforeAll(async () => {
  one = await startApp({ apiKey: TEST_KEY });
  two = await startApp({ apiKey: TEST_KEY });
  const img = await upload(one, "cat.png", PNG, "image/png");
  await one.api("POST", "/api/sessions/import", {
    title: "Trip plans",
    messages: [
      { id: "u1", role: "user", content: "Where to go in spring?", parentId: null, files: [{ id: img, name: "cat.png", mime: "image/png", size: PNG.length, isImage: true }] },
      { id: "a1", role: "assistant", parentId: "u1", status: "done", blocks: [{ type: "text", text: "Try **Kyoto** 🌸" }] },
      { id: "a2", role: "assistant", parentId: "u1", status: "done", blocks: [{ type: "text", text: "Lisbon" }] },
    ],
  });
  await one.api("POST", "/api/sessions/import", {
    title: "数学",
    messages: [
      { id: "u1", role: "user", content: "What is $e^{i\\pi}$?", parentId: null },
      { id: "a1", role: "assistant", parentId: "u1", status: "done", blocks: [{ type: "text", text: "$-1$" }] },
    ],
  });
});

afterAll(async () => {
  await stop();
});

describe("export and restore", () => {
  it("exports a conversation as Markdown and as JSON from its menu", async () => {
    const { page, pageErrors } = await openPage(one);
    const id = (await sessions(one)).find((s) => s.title === "Trip plans")!.id;
    const item = page.locator(`.session-item[data-session-id="${id}"]`);
    const download = async (label: string) => {
      await item.hover();
      await item.getByRole("button", { name: text("sessionMenu") }).click();
      const [d] = await Promise.all([page.waitForEvent("download"), page.getByRole("menuitem", { name: text(label as never) }).click()]);
      return { name: d.suggestedFilename(), body: readFileSync((await d.path())!, "utf8") };
    };
    const md = await download("sessionExportMarkdown");
    expect(md.name).toBe("Trip plans.md");
    expect(md.body).toContain("# Trip plans\n\n## You\n\nWhere to go in spring?");
    expect(md.body).toContain("- cat.png");
    expect(md.body).toMatch(/## Assistant\n\n(Lisbon|Try \*\*Kyoto\*\* 🌸)/);

    const js = await download("sessionExportJson");
    expect(js.name).toBe("Trip plans.json");
    const doc = JSON.parse(js.body) as { title: string; messages: { role: string; blocks?: unknown[] }[] };
    expect(doc.title).toBe("Trip plans");
    expect(doc.messages.filter((m) => m.role === "assistant")).toHaveLength(2);
    expect(pageErrors).toEqual([]);
  });

  it("exports everything from the data tab", async () => {
    const { page, pageErrors } = await openPage(one, { query: "settings=1" });
    await page.locator("#settings-tab-data").click();
    const [d] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: text("exportEverythingButton"), exact: true }).click(),
    ]);
    expect(d.suggestedFilename()).toMatch(/^tessiv-\d{4}-\d{2}-\d{2}\.zip$/);
    archivePath = (await d.path())!;
    const bytes = readFileSync(archivePath);
    expect(bytes.subarray(0, 2).toString()).toBe("PK");
    // The row follows the server's progress to its end.
    await waitFor(() => page.getByRole("button", { name: text("exportEverythingButton"), exact: true }).isEnabled(), 10_000, "the export to finish");
    expect(pageErrors).toEqual([]);
  });

  it("restores the archive on a second app, and a second restore adds nothing", async () => {
    const { page, pageErrors } = await openPage(two, { query: "settings=1" });
    await page.locator("#settings-tab-data").click();
    const restore = async () => {
      await page.getByTestId("restore-archive-file").setInputFiles(archivePath);
      await page.getByRole("button", { name: text("restoreArchiveConfirm"), exact: true }).click();
    };
    await restore();
    await page.getByText(text("restoreDone", "en-US", { restored: 2, present: 0, failed: 0 })).waitFor({ timeout: 30_000 });
    const restored = await sessions(two);
    expect(restored.map((s) => s.title).sort()).toEqual(["Trip plans", "数学"]);

    const trip = restored.find((s) => s.title === "Trip plans")!;
    const detail = await two.api<Detail>("GET", `/api/sessions/${trip.id}`);
    expect(detail.turns).toHaveLength(2);
    const att = detail.turns[0].q.attachments![0];
    expect(att.name).toBe("cat.png");
    const res = await fetch(`${two.url}/api/attachments/${att.id}`, { headers: { Authorization: `Bearer ${two.token}` } });
    expect(Buffer.from(await res.arrayBuffer()).equals(PNG)).toBe(true);

    await restore();
    await page.getByText(text("restoreDone", "en-US", { restored: 0, present: 2, failed: 0 })).waitFor({ timeout: 30_000 });
    expect(await sessions(two)).toHaveLength(2);
    expect(pageErrors).toEqual([]);
  });
});
