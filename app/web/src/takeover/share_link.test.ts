import { describe, expect, it } from "vitest";
import { ApiError } from "../api/request";
import { OFFICIAL_CHAT_HOST, pickShareLink, shareErrorText, warningText } from "./share_link";

const host = OFFICIAL_CHAT_HOST;

describe("pickShareLink", () => {
  it("takes the first share link out of pasted text, else the trimmed text", () => {
    const cases: [string, string][] = [
      [`  https://${host}/share/abc123  `, `https://${host}/share/abc123`],
      [`看看这个 https://${host}/share/Ab9?x=1 很有意思`, `https://${host}/share/Ab9`],
      [`HTTP://${host.toUpperCase()}/share/x1 and https://${host}/share/y2`, `HTTP://${host.toUpperCase()}/share/x1`],
      [`https://other.example/share/abc`, `https://other.example/share/abc`],
      [`  no link here \n`, `no link here`],
      [`https://${host}/share/`, `https://${host}/share/`],
    ];
    for (const [input, want] of cases) expect(pickShareLink(input), input).toBe(want);
  });
});

describe("shareErrorText", () => {
  it("maps the server's messages to catalogue texts", () => {
    const err = (code: string, message: string, status = 400) => new ApiError(code, message, status);
    expect(shareErrorText(err("OFFICIAL_SHARE_URL_REQUIRED", "请粘贴 Vantrel 分享链接"))).toEqual({ key: "takeoverErrorUrlRequired" });
    expect(shareErrorText(err("OFFICIAL_SHARE_URL_INVALID", "分享 ID 格式不正确"))).toEqual({ key: "takeoverErrorShareId" });
    expect(shareErrorText(err("OFFICIAL_SHARE_URL_INVALID", `只支持 ${host} 的分享链接`))).toEqual({
      key: "takeoverErrorHost",
      params: { host },
    });
    expect(shareErrorText(err("OFFICIAL_SHARE_UNAVAILABLE", "Vantrel 分享链接返回 HTTP 503", 502))).toEqual({
      key: "takeoverErrorHttpStatus",
      params: { status: "503" },
    });
    expect(shareErrorText(err("EMPTY_IMPORT", "archive contains no user messages"))).toEqual({ key: "takeoverErrorNoQuestions" });
    // The share site's own words are shown as they are.
    expect(shareErrorText(err("OFFICIAL_SHARE_NOT_FOUND", "该分享已被删除", 404))).toEqual({ text: "该分享已被删除" });
    expect(shareErrorText(new TypeError("Failed to fetch"))).toEqual({ key: "commonNetworkErrorToast" });
  });

  it("translates the attachment notice", () => {
    const w = "2 个附件需要重新上传；1 个附件需要重新上传";
    expect(warningText(w, "zh-CN")).toBe(w);
    expect(warningText(w, "en-US")).toBe("2 attachment(s) need to be uploaded again; 1 attachment(s) need to be uploaded again");
  });
});
