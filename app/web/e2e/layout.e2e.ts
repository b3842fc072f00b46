// The side bar's layout: dragging its width within 200–480 px, resetting it
// by double-click, collapsing, all kept across a reload; the drawer on a
// narrow window.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, startApp, stop, TEST_KEY, text, type AppHandle } from "./harness";

let app: AppHandle;
beforeAll(async () => {
  app = await startApp({ apiKey: TEST_KEY });
  await app.api("POST", "/api/sessions", {});
});
afterAll(stop);

describe("side bar", () => {
  it("resizes within its bounds, resets, collapses, and keeps all of it", async () => {
    const { page } = await openPage(app);
    const sider = page.locator("aside.sider");
    const handle = page.getByRole("separator");
    await handle.waitFor();
    expect((await sider.boundingBox())!.width).toBe(261);

    const drag = async (dx: number) => {
      const box = (await handle.boundingBox())!;
      const x = box.x + box.width / 2;
      const y = box.y + 200;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx / 2, y, { steps: 4 });
      await page.mouse.move(x + dx, y, { steps: 4 });
      await page.mouse.up();
    };
    await drag(400);
    expect((await sider.boundingBox())!.width).toBe(480);
    await drag(-500);
    expect((await sider.boundingBox())!.width).toBe(200);
    await drag(100);
    expect((await sider.boundingBox())!.width).toBe(300);
    expect(await page.evaluate(() => localStorage.getItem("chat-demo:sider-width"))).toBe("300");
    await page.reload();
    await handle.waitFor();
    expect((await sider.boundingBox())!.width).toBe(300);

    await handle.dblclick();
    expect((await sider.boundingBox())!.width).toBe(261);
    expect(await page.evaluate(() => localStorage.getItem("chat-demo:sider-width"))).toBe("261");

    await page.getByRole("button", { name: text("sessionCollapseSider") }).click();
    expect(await sider.isVisible()).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("chat-demo:sider-collapsed"))).toBe("true");
    await page.reload();
    await page.getByRole("button", { name: text("sessionExpandSider") }).click();
    await sider.waitFor({ state: "visible" });
    expect(await page.evaluate(() => localStorage.getItem("chat-demo:sider-collapsed"))).toBe("false");
  });

  it("ignores a stored width out of range", async () => {
    const { page } = await openPage(app, { storage: { "chat-demo:sider-width": "600" } });
    await page.getByRole("separator").waitFor();
    expect((await page.locator("aside.sider").boundingBox())!.width).toBe(261);
  });

  it("is a drawer on a narrow window", async () => {
    const { page } = await openPage(app, { viewport: { width: 400, height: 800 } });
    const sider = page.locator("aside.sider");
    await page.getByText(text("welcomeMessageChat250808")).waitFor();
    expect(await page.getByRole("separator").count()).toBe(0);
    const hiddenBox = await sider.boundingBox();
    expect(hiddenBox === null || hiddenBox.x + hiddenBox.width <= 0).toBe(true);

    await page.getByRole("button", { name: text("sessionOpenList") }).click();
    await page.waitForFunction(() => {
      const r = document.querySelector("aside.sider")!.getBoundingClientRect();
      return r.x === 0;
    });
    // Opening a session closes the drawer.
    await page.locator(".session-open").first().click();
    await page.waitForURL(/\/chat\//);
    await page.waitForFunction(() => document.querySelector("aside.sider")!.getBoundingClientRect().right <= 0);
    // Escape closes it too.
    await page.getByRole("button", { name: text("sessionOpenList") }).click();
    await page.waitForFunction(() => document.querySelector("aside.sider")!.getBoundingClientRect().x === 0);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelector("aside.sider")!.getBoundingClientRect().right <= 0);
  });
});
