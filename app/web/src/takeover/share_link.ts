// What the take-over dialog sends and shows: the share link picked out of
// pasted text, and the server's answers as catalogue texts of the current
// language.
import { ApiError } from "../api/request";
import { t, type MessageKey, type MessageParams } from "../i18n";
import type { Locale } from "../locale";

// The official chat site's host name; the same value as the program's build
// setting TESSIV_OFFICIAL_CHAT_HOST.
export const OFFICIAL_CHAT_HOST = "chat.vantrel.com";

const escaped = OFFICIAL_CHAT_HOST.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const LINK = new RegExp(`https?://${escaped}/share/[a-z0-9]+`, "i");

// The first share link inside text (a link may sit in a sentence); the
// trimmed text when there is none, so the server answers with its own
// validation message.
export function pickShareLink(text: string): string {
  const m = LINK.exec(text);
  return m ? m[0] : text.trim();
}

export interface ShownText {
  key?: MessageKey;
  params?: MessageParams;
  text?: string; // shown as it is (a message of the share site itself)
}

// Server messages with a fixed text, by their Chinese wording.
const FIXED: Record<string, MessageKey> = {
  "请粘贴 Vantrel 分享链接": "takeoverErrorUrlRequired",
  "分享链接格式不正确": "takeoverErrorUrlFormat",
  "不是有效的 Vantrel 分享链接": "takeoverErrorNotShareLink",
  "分享 ID 格式不正确": "takeoverErrorShareId",
  "无法读取 Vantrel 分享链接": "takeoverErrorUnavailable",
  "读取 Vantrel 分享内容失败": "takeoverErrorReadFailed",
  "Vantrel 分享内容格式无法识别": "takeoverErrorInvalid",
  "分享不存在或已失效": "takeoverErrorNotFound",
  "分享里没有可导入的消息": "takeoverErrorEmpty",
};

// A failed import as the dialog shows it.
export function shareErrorText(e: unknown): ShownText {
  if (!(e instanceof ApiError)) return { key: "commonNetworkErrorToast" };
  const fixed = FIXED[e.message];
  if (fixed) return { key: fixed };
  let m = /^只支持 (.+) 的分享链接$/.exec(e.message);
  if (m) return { key: "takeoverErrorHost", params: { host: m[1] } };
  m = /^Vantrel 分享链接返回 HTTP (\d+)$/.exec(e.message);
  if (m) return { key: "takeoverErrorHttpStatus", params: { status: m[1] } };
  if (e.code === "EMPTY_IMPORT") return { key: "takeoverErrorNoQuestions" };
  return { text: e.message };
}

// The import's warning ("；"-joined notices) in the given language.
export function warningText(warning: string, locale: Locale): string {
  return warning
    .split("\uFF1B")
    .map((part) => {
      const m = /^(\d+) 个附件需要重新上传$/.exec(part);
      return m ? t("takeoverWarningReupload", { count: Number(m[1]) }, locale) : part;
    })
    .join(locale === "zh-CN" ? "\uFF1B" : "; ");
}
