// Shared texts: application frame, toasts and generic actions.
// Each catalogue file exports a zh-CN table (the reference) and an en-US
// table typed against it, so a key missing from either fails the build.

export const zhCN = {
  appName: "tessiv",
  chatInputPlaceholderChat: "给 Vantrel 发送消息",
  welcomeMessageChat250808: "今天有什么可以帮到你？",
  commonCancel: "取消",
  commonClose: "关闭",
  commonRetry: "重试",
  commonCopied: "已复制",
  commonCopyFailed: "复制失败",
  commonSend: "发送",
  commonNetworkErrorToast: "网络连接失败，请检查后重试",
  delete: "删除",
  latestReminderLanguage: "中文",
} as const satisfies Record<string, string>;

export const enUS: Record<keyof typeof zhCN, string> = {
  appName: "tessiv",
  chatInputPlaceholderChat: "Message Vantrel",
  welcomeMessageChat250808: "How can I help you today?",
  commonCancel: "Cancel",
  commonClose: "Close",
  commonRetry: "Retry",
  commonCopied: "Copied",
  commonCopyFailed: "Couldn't copy",
  commonSend: "Send",
  commonNetworkErrorToast: "Network error. Check your connection and try again.",
  delete: "Delete",
  latestReminderLanguage: "English",
};
