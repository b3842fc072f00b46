// The composer in a real browser.
//
// 1. Its states drawn by a standalone page (src/composer/testing/demo.html,
//    served by Vite), in light and dark: screenshots go to
//    /tmp/shots/composer/, and the checks make sure each state shows what
//    it must.
// 2. Against the real program and the fake LLM service: voice input with
//    Chromium's fake microphone ends with the service's recognised text in
//    the composer; read-aloud fetches the speech through the pass-through
//    and plays it with Web Audio; attaching, uploading and sending.
import { mkdirSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, startApp, startPageServer, stop, TEST_KEY, text, waitFor, type AppHandle, type PageServer } from "./harness";
const shots = "/tmp/shots/composer";

describe("composer states", () => {
  let server: PageServer;
  let browser: Browser;
  let base = "";

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true });
    server = await startPageServer();
    base = server.base;
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  async function open(state: string, theme: string, width = 900): Promise<Page> {
    const page = await browser.newPage({ viewport: { width, height: 420 }, colorScheme: theme === "dark" ? "dark" : "light" });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${base}/src/composer/testing/demo.html?state=${state}&theme=${theme}`);
    await page.waitForSelector(".cmp-box");
    await page.evaluate(() => document.fonts.ready);
    expect(errors).toEqual([]);
    return page;
  }

  for (const theme of ["light", "dark"] as const) {
    it(`draws every state in ${theme}`, async () => {
      const checks: Record<string, (p: Page) => Promise<void>> = {
        empty: async (p) => {
          expect(await p.getAttribute("textarea", "placeholder")).toBe(text("chatInputPlaceholderChat"));
          expect(await p.isDisabled(`button[aria-label="${text("composerSend")}"]`)).toBe(true);
          expect(await p.textContent(".cmp-figures")).toContain("tokens/s");
        },
        text: async (p) => {
          expect(await p.isEnabled(`button[aria-label="${text("composerSend")}"]`)).toBe(true);
        },
        files: async (p) => {
          expect(await p.locator(".cmp-file").count()).toBe(6);
          expect(await p.locator('.cmp-file[data-status="error"]').count()).toBe(2);
          expect(await p.locator(".cmp-file-retry").count()).toBe(2);
          expect(await p.locator(".cmp-spinner").count()).toBe(1);
          // the send button waits for every upload
          expect(await p.isDisabled(`button[aria-label="${text("composerSend")}"]`)).toBe(true);
        },
        recording: async (p) => {
          expect(await p.textContent(".vc-time")).toBe("0:07");
          expect(await p.locator(".vc-bar").count()).toBe(5);
          expect(await p.isDisabled(`button[aria-label="${text("composerSend")}"]`)).toBe(true);
        },
        transcribing: async (p) => {
          expect(await p.getAttribute(".vc-button", "aria-label")).toBe(text("voiceInputTranscribing"));
        },
        readonly: async (p) => {
          expect(await p.getAttribute("textarea", "placeholder")).toBe(text("sessionReadOnlyPlaceholder"));
          expect(await p.textContent(".cmp-banner-readonly")).toContain(text("sessionReadOnlyHint"));
          expect(await p.isDisabled(`button[aria-label="${text("uploadAttachFile")}"]`)).toBe(true);
        },
        blocked: async (p) => {
          expect(await p.textContent(".cmp-banner-blocked")).toContain("Cloud storage is full");
        },
        streaming: async (p) => {
          expect(await p.isVisible(`button[aria-label="${text("composerStop")}"]`)).toBe(true);
        },
      };
      for (const [state, check] of Object.entries(checks)) {
        const page = await open(state, theme);
        await check(page);
        await page.locator(".cmp").screenshot({ path: `${shots}/${state}-${theme}.png` });
        await page.close();
      }
      // narrow screen: the switches keep only their icons
      const narrow = await open("files", theme, 390);
      await narrow.screenshot({ path: `${shots}/files-narrow-${theme}.png` });
      expect(await narrow.isVisible(`.cmp-switch span`)).toBe(false);
      await narrow.close();
    });
  }

  it("shows the drop hint while files are dragged over the page", async () => {
    const page = await open("empty", "light");
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["x"], "a.txt", { type: "text/plain" }));
      window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt, bubbles: true }));
    });
    await page.waitForSelector(".cmp-drop");
    expect(await page.textContent(".cmp-drop")).toContain(text("dragFileDesc", "en-US", { count: 50, size: 64 }));
    await page.screenshot({ path: `${shots}/drop-light.png` });
    await page.close();
  });
});

// ---- against the real program ----

describe("composer with the program", () => {
  let app: AppHandle;
  let browser: Browser;

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true });
    app = await startApp({ apiKey: TEST_KEY });
    browser = await launchChromium(["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]);
  });

  afterAll(async () => {
    await browser?.close();
    await stop();
  });

  // A page admitted through the token link, with Web Audio instrumented:
  // every started buffer source is recorded in window.__played.
  async function openApp(): Promise<{ page: Page; context: BrowserContext }> {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 800 } });
    await context.grantPermissions(["microphone"], { origin: app.url });
    await context.addInitScript(() => {
      const w = window as unknown as { __played: { rate: number; frames: number; at: number }[] };
      w.__played = [];
      const start = AudioBufferSourceNode.prototype.start;
      AudioBufferSourceNode.prototype.start = function (this: AudioBufferSourceNode, ...args: number[]) {
        w.__played.push({ rate: this.buffer?.sampleRate ?? 0, frames: this.buffer?.length ?? 0, at: args[0] ?? 0 });
        return start.apply(this, args as []);
      };
    });
    const page = await context.newPage();
    await page.goto(`${app.url}/auth?t=${encodeURIComponent(app.token)}`);
    await page.waitForSelector(".cmp textarea");
    return { page, context };
  }

  // The box draws the focus; the page-wide focus ring once drew a second
  // one around the text inside it.
  it("draws a single focus ring around the composer", async () => {
    const { page, context } = await openApp();
    await page.locator(".cmp textarea").click();
    const style = await page.evaluate(() => {
      const area = document.querySelector(".cmp textarea")!;
      return { focused: document.activeElement === area, outline: getComputedStyle(area).outlineStyle };
    });
    expect(style).toEqual({ focused: true, outline: "none" });
    await context.close();
  });

  it("voice input puts the recognised text into the composer", async () => {
    const { page, context } = await openApp();
    const area = page.locator(".cmp textarea");
    await area.fill("Before: ");
    const mic = page.locator(".vc-button");
    expect(await mic.isEnabled()).toBe(true);
    await mic.click();
    await page.waitForSelector('.vc-input[data-phase="recording"]');
    // the fake device's tone moves the meter and the seconds run
    await waitFor(async () => (await page.textContent(".vc-time")) === "0:01", 10_000, "one second recorded");
    await page.screenshot({ path: `${shots}/app-recording.png` });
    // The upload as the page sent it, read at a route: the page's request
    // event carries no body for a multipart form with a file in it.
    let sent: { headers: Record<string, string>; body: Buffer | null } | null = null;
    await page.route("**/api/llm/v1/tools/asr", async (route) => {
      const r = route.request();
      sent = { headers: await r.allHeaders(), body: r.postDataBuffer() };
      await route.continue();
    });
    await mic.click();
    const got = await waitFor(() => sent, 10_000, "the recording to be sent");
    expect(got.headers["authorization"]).toBe("Bearer managed-by-chatsvr");
    const boundary = /^multipart\/form-data; boundary=(.+)$/.exec(got.headers["content-type"] ?? "")?.[1];
    expect(boundary).toBeTruthy();
    const body = got.body!;
    const at = body.indexOf(Buffer.from("RIFF"));
    const head = body.subarray(0, at).toString();
    expect(head).toContain(`--${boundary}`);
    expect(head).toContain('name="file"; filename="recording.wav"');
    expect(body.subarray(at + 8, at + 16).toString()).toBe("WAVEfmt ");
    expect(body.readUInt16LE(at + 20)).toBe(1); // PCM
    expect(body.readUInt16LE(at + 22)).toBe(1); // channels
    expect(body.readUInt32LE(at + 24)).toBe(16000); // sample rate
    expect(body.readUInt16LE(at + 34)).toBe(16); // bits
    // More than half a second of samples (a second was on the clock), and
    // the file is whole: its part ends where its data ends.
    const dataBytes = body.readUInt32LE(at + 40);
    expect(body.subarray(at + 36, at + 40).toString()).toBe("data");
    expect(dataBytes).toBeGreaterThan(16000);
    expect(body.subarray(at + 44 + dataBytes).toString()).toBe(`\r\n--${boundary}--\r\n`);
    await waitFor(async () => (await area.inputValue()) === "Before: recognised speech", 10_000, "the recognised text");
    expect(await page.getAttribute(".vc-input", "data-phase")).toBe("idle");
    await context.close();
  });

  it("sends a question with an attached file and reads the answer aloud", async () => {
    const { page, context } = await openApp();
    await page.setInputFiles(".cmp input[type=file]", {
      name: "notes.txt",
      mimeType: "text/plain",
      buffer: Buffer.from("meeting notes"),
    });
    await page.waitForSelector('.cmp-file[data-status="done"]');
    await page.locator(".cmp textarea").fill("Read this please");
    const turn = page.waitForRequest((r) => r.method() === "POST" && /\/api\/sessions\/[^/]+\/turns$/.test(r.url()));
    await page.keyboard.press("Enter");
    const sent = JSON.parse((await turn).postData() ?? "{}");
    expect(sent.text).toBe("Read this please");
    expect(sent.attachmentIds).toHaveLength(1);
    expect(sent.latestReminder).toMatch(/^\d{4}-\d{2}-\d{2},\w+day,.*,Web,English$/);
    await waitFor(async () => (await page.inputValue(".cmp textarea")) === "", 10_000, "the draft to be cleared");
    await waitFor(async () => (await page.textContent("body"))?.includes("you asked"), 15_000, "the answer");
    // wait for the answer to finish (the send button comes back)
    await page.waitForSelector(`button[aria-label="${text("composerSend")}"]`, { timeout: 15_000 });
    await page.screenshot({ path: `${shots}/app-chat.png` });

    const tts = page.waitForRequest((r) => r.url().endsWith("/api/llm/v1/tools/tts"));
    const ttsDone = page.waitForResponse((r) => r.url().endsWith("/api/llm/v1/tools/tts"));
    await page.locator(`button[aria-label="${text("ttsReadAloud")}"]`).last().click();
    const ttsReq = await tts;
    expect(ttsReq.headers()["authorization"]).toBe("Bearer managed-by-chatsvr");
    const ttsBody = JSON.parse(ttsReq.postData() ?? "{}");
    expect(ttsBody).toMatchObject({ voice_id: "stella", format: "pcm", filter_markdown: true });
    expect(ttsBody.text).toContain("you asked");
    const res = await ttsDone;
    expect(res.status()).toBe(200);
    // 0.1 s of 24 kHz speech is scheduled piece by piece, then reading ends
    const played = await waitFor(
      async () => {
        const p = await page.evaluate(() => (window as unknown as { __played: { rate: number; frames: number }[] }).__played);
        return p.reduce((n, x) => n + x.frames, 0) === 2400 ? p : null;
      },
      10_000,
      "the speech to be played",
    );
    expect(played.every((p) => p.rate === 24000)).toBe(true);
    await page.waitForSelector(`button[aria-label="${text("ttsReadAloud")}"]`, { timeout: 10_000 });
    await context.close();
  });

  it("shows the progress of a long upload", async () => {
    const { page, context } = await openApp();
    // A slow line: 4 MiB take about two seconds to go up.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * 1024 * 1024 });
    await page.setInputFiles(".cmp input[type=file]", { name: "scan.pdf", mimeType: "application/pdf", buffer: Buffer.alloc(4 * 1024 * 1024, 1) });
    const partial = await waitFor(
      async () => {
        const now = Number(await page.locator(".cmp-file-bar").getAttribute("aria-valuenow", { timeout: 100 }).catch(() => "0"));
        return now > 0 && now < 100 ? (await page.textContent(".cmp-file-status")) ?? "" : null;
      },
      10_000,
      "a partly sent upload",
    );
    expect(partial).toMatch(/ of 4\.0 MB sent$/);
    await page.locator(".cmp-file").screenshot({ path: `${shots}/app-upload-progress.png` });
    await page.waitForSelector('.cmp-file[data-status="done"]', { timeout: 20_000 });
    expect(await page.locator(".cmp-file-bar").count()).toBe(0);
    await context.close();
  });

  it("a failed upload is marked on its card and can be retried", async () => {
    const { page, context } = await openApp();
    let failures = 1;
    await page.route("**/api/attachments", async (route) => {
      if (failures-- > 0) {
        await route.fulfill({ status: 500, contentType: "application/json", body: '{"error":{"code":"INTERNAL","message":"disk full"}}' });
      } else {
        await route.continue();
      }
    });
    await page.setInputFiles(".cmp input[type=file]", { name: "data.csv", mimeType: "text/csv", buffer: Buffer.from("a,b\n1,2\n") });
    await page.waitForSelector('.cmp-file[data-status="error"]');
    expect(await page.textContent(".cmp-file-status")).toContain(text("uploadFileStatusFailed"));
    expect(await page.isDisabled(`button[aria-label="${text("composerSend")}"]`)).toBe(true);
    await page.locator(".cmp-file").screenshot({ path: `${shots}/app-upload-failed.png` });
    await page.click(".cmp-file-retry");
    await page.waitForSelector('.cmp-file[data-status="done"]');
    await page.locator(".cmp textarea").fill("with a table");
    expect(await page.isEnabled(`button[aria-label="${text("composerSend")}"]`)).toBe(true);
    await context.close();
  });
});
