import { describe, expect, it } from "vitest";
import { useFakeServer, gate, json, multipart, until } from "../composer/testing/fake_server";
import { ApiError } from "./request";
import { attachmentUrl, uploadAttachment } from "./attachments";

const server = useFakeServer();

describe("uploadAttachment", () => {
  it("sends part file with its name and type, and the session id", async () => {
    server.on("POST", "/api/attachments", (_r, res) => json(res, 200, { id: "A1", name: "a.txt", mime: "text/plain", size: 3 }));
    const got = await uploadAttachment(new File(["abc"], "a.txt", { type: "text/plain" }), { name: "a.txt", sessionId: "S1" });
    expect(got).toEqual({ id: "A1", name: "a.txt", mime: "text/plain", size: 3 });
    const [req] = server.find("POST", "/api/attachments");
    expect(req.headers["x-language"]).toBeTruthy();
    const form = await multipart(req);
    expect(form.get("sessionId")).toBe("S1");
    const file = form.get("file") as File;
    expect([file.name, file.type, await file.text()]).toEqual(["a.txt", "text/plain", "abc"]);
  });

  it("uses the caller's media type and leaves the session out when there is none", async () => {
    server.on("POST", "/api/attachments", (_r, res) => json(res, 200, { id: "A2", name: "x", mime: "image/png", size: 1 }));
    await uploadAttachment(new Blob(["z"]), { name: "shot.png", mime: "image/png" });
    const form = await multipart(server.find("POST", "/api/attachments")[0]);
    expect(form.has("sessionId")).toBe(false);
    const file = form.get("file") as File;
    expect([file.name, file.type]).toEqual(["shot.png", "image/png"]);
  });

  it("turns the error envelope into an ApiError", async () => {
    server.on("POST", "/api/attachments", (_r, res) => json(res, 413, { error: { code: "FILE_TOO_LARGE", message: "attachment is too large" } }));
    const err = await uploadAttachment(new Blob(["z"]), { name: "z.txt" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status: 413, code: "FILE_TOO_LARGE", message: "attachment is too large" });
  });

  it("aborts the request when its signal fires", async () => {
    const hold = gate();
    server.on("POST", "/api/attachments", async (_r, res) => {
      await hold.promise;
      json(res, 200, { id: "late" });
    });
    const ctl = new AbortController();
    const p = uploadAttachment(new Blob(["z"]), { name: "z.txt", signal: ctl.signal });
    await until(() => server.requests.length === 1);
    ctl.abort();
    await expect(p).rejects.toMatchObject({ name: "AbortError" });
    await until(() => server.requests[0].aborted);
    hold.open();
  });

  it("escapes ids in the address of the bytes", () => {
    expect(attachmentUrl("01H/x y")).toBe("/api/attachments/01H%2Fx%20y");
  });
});
