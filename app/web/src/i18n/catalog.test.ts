import { describe, expect, it } from "vitest";
import { catalogs, format, t } from ".";

const zh = catalogs["zh-CN"];
const en = catalogs["en-US"];

function placeholders(s: string): string[] {
  return [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

describe("message catalogue", () => {
  it("has the same keys in both languages, none empty", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
    for (const [k, v] of Object.entries(zh)) expect(v.trim(), `zh-CN ${k}`).not.toBe("");
    for (const [k, v] of Object.entries(en)) expect(v.trim(), `en-US ${k}`).not.toBe("");
  });

  it("uses the same placeholders in both languages", () => {
    for (const k of Object.keys(zh) as (keyof typeof zh)[]) {
      expect(placeholders(en[k]), k).toEqual(placeholders(zh[k]));
    }
  });

  it("writes English with ASCII punctuation", () => {
    const wide = /[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]/;
    const bad = Object.entries(en).filter(([, v]) => wide.test(v));
    expect(bad).toEqual([]);
  });

  it("holds the texts that are fixed", () => {
    expect(zh.chatInputPlaceholderChat).toBe("给 Vantrel 发送消息");
    expect(zh.welcomeMessageChat250808).toBe("今天有什么可以帮到你？");
    expect(zh.sessionTurnPreempted).toBe("已被其他设备接管，本轮输出已作废");
    expect(zh.sessionGenerateFailed).toBe("生成失败");
    expect(zh.latestReminderLanguage).toBe("中文");
    expect(en.latestReminderLanguage).toBe("English");
  });

  it("fills named parameters and leaves unknown ones", () => {
    expect(format("a {x} b {y} {x}", { x: 1 })).toBe("a 1 b {y} 1");
    expect(format("{n}", { n: "s" })).toBe("s");
    expect(t("apiKeyVerificationFailed", { message: "boom" }, "en-US")).toBe("Verification failed: boom");
  });
});
