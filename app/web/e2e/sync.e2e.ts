// The sync tab against the real program and the fake sync service process:
// signing in to a self-hosted and the official service, the devices and
// account panels, removing a device, disconnecting, refusals shown under the
// form, and the pairing surviving a restart.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { dirname, join } from "node:path";
import type { Page } from "playwright-core";
import { binaries, openPage, sleep, startApp, stop, TEST_KEY, text, waitFor, type AppHandle } from "./harness";
import type { Locale } from "../src/locale";

const PHONE = "13800000000";

let app: AppHandle;
let fake: ChildProcess;
let fakeOut = "";
let fakeUrl = "";

function fakeSyncBinary(): string {
  return process.env.FAKE_SYNC_BINARY || join(dirname(binaries().fakeLlm), "fake_sync_server");
}

beforeAll(async () => {
  fake = spawn(
    fakeSyncBinary(),
    ["-password", "secret", "-account", `+86${PHONE}:pw`, "-device", "Phone:ios", "-device", `Tablet:android:+86${PHONE}`],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  fake.stdout?.on("data", (d: Buffer) => (fakeOut += d.toString()));
  fake.stderr?.on("data", (d: Buffer) => (fakeOut += d.toString()));
  fakeUrl = await waitFor(() => fakeOut.split("\n").find((l) => l.startsWith("http://")) ?? "", 10_000, "the fake sync service");
  app = await startApp({ apiKey: TEST_KEY });
  // The official service is the fake: the key is read at start-up.
  await app.stopServer();
  execFileSync("sqlite3", [
    join(app.dataDir, "chatsvr.db"),
    `insert or replace into kv(k, v) values('dev_official_sync_url', '${fakeUrl}')`,
  ]);
  await app.startServer();
});

afterAll(async () => {
  await stop();
  fake?.kill("SIGTERM");
});

async function openSyncTab(locale: Locale): Promise<Page> {
  const { page } = await openPage(app, { query: "settings=1", locale });
  await page.getByRole("tab", { name: text("settingDialogAsideSyncOptionLabel", locale) }).click();
  await page.getByText(text("syncTitle", locale)).waitFor();
  return page;
}

describe("sync tab", () => {
  it("pairs with a self-hosted service, lists and removes devices, disconnects", async () => {
    const l: Locale = "en-US";
    const page = await openSyncTab(l);
    // Official sync is preselected; its phone field keeps digits only.
    const phone = page.getByRole("textbox", { name: text("syncPhoneLabel", l), exact: true });
    await phone.fill("1a2b8");
    expect(await phone.inputValue()).toBe("128");
    await page.getByRole("radio", { name: new RegExp(text("syncSelfHosted", l)) }).check();
    const url = page.getByRole("textbox", { name: text("syncAddressLabel", l), exact: true });
    const password = page.getByLabel(text("syncPasswordLabel", l), { exact: true });
    const login = page.getByRole("button", { name: text("syncLogin", l) });

    // Refusals: credentials in the address, a wrong password.
    await url.fill(fakeUrl.replace("http://", "http://me:pw@"));
    await password.fill("secret");
    await login.click();
    await page.getByRole("alert").filter({ hasText: "url must not contain a user name or password" }).waitFor();
    await url.fill(fakeUrl + "/");
    await password.fill("wrong");
    await password.press("Enter");
    await page.getByRole("alert").filter({ hasText: "密码错误" }).waitFor();
    expect((await app.api<{ server: { paired: boolean } }>("GET", "/api/settings")).server.paired).toBe(false);

    await password.fill("secret");
    await login.click();
    await page.getByText(text("syncConnected", l)).waitFor();
    await page.getByText(fakeUrl, { exact: true }).waitFor();
    const devices = page.locator('[data-panel="devices"]');
    await devices.getByText("Phone (ios)").waitFor();
    await devices.getByText(text("syncDeviceCurrent", l)).waitFor();
    expect(await page.locator('[data-panel="account"]').count()).toBe(0);  // official only

    await devices.locator(".sync-device", { hasText: "Phone" }).getByRole("button", { name: text("syncDeviceRemove", l) }).click();
    await page.getByText(text("syncDeviceRemoveDescription", l, { name: "Phone" })).waitFor();
    await page.getByRole("dialog", { name: text("syncDeviceRemoveTitle", l) }).getByRole("button", { name: text("syncDeviceRemoveConfirm", l) }).click();
    await waitFor(async () => (await devices.getByText("Phone (ios)").count()) === 0, 10_000, "the removed device to leave the list");

    await page.getByRole("button", { name: text("syncDisconnect", l) }).click();
    await page.getByRole("dialog", { name: text("syncDisconnectTitle", l) }).getByRole("button", { name: text("syncDisconnect", l) }).click();
    await page.getByRole("button", { name: text("syncLogin", l) }).waitFor();
    expect((await app.api<{ server: { paired: boolean } }>("GET", "/api/settings")).server.paired).toBe(false);
    await page.context().close();
  });

  it("signs in to official sync in Chinese, shows the account, and stays paired after a restart", async () => {
    const l: Locale = "zh-CN";
    let page = await openSyncTab(l);
    await page.getByRole("textbox", { name: text("syncPhoneLabel", l), exact: true }).fill(PHONE.replace("3", "2"));
    await page.getByLabel(text("syncPasswordLabel", l), { exact: true }).fill("pw");
    await page.getByRole("button", { name: text("syncLogin", l) }).click();
    await page.getByRole("alert").filter({ hasText: text("syncPhoneInvalid", l) }).waitFor();
    await page.getByRole("textbox", { name: text("syncPhoneLabel", l), exact: true }).fill(PHONE);
    await page.getByRole("button", { name: text("syncLogin", l) }).click();
    await page.getByText(text("syncConnectedOfficial", l)).waitFor();
    await page.locator('[data-panel="devices"]').getByText("Tablet（android）").waitFor();
    const account = page.locator('[data-panel="account"]');
    await account.getByText("Free").waitFor();
    await account.getByRole("button", { name: "Upgrade" }).waitFor();
    await page.context().close();

    await app.stopServer();
    await sleep(100);
    await app.startServer();
    page = await openSyncTab(l);
    await page.getByText(text("syncConnectedOfficial", l)).waitFor();
    await page.locator('[data-panel="devices"]').getByText("Tablet（android）").waitFor();
    await page.context().close();
  });
});
