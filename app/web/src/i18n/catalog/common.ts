// Shared texts: application frame, toasts and generic actions.
// Each catalogue file exports a zh-CN table (the reference) and an en-US
// table typed against it, so a key missing from either fails the build.

export const zhCN = {
  appName: "tessiv",
  chatInputPlaceholderChat: "给 Vantrel 发送消息",
  welcomeMessageChat250808: "今天有什么可以帮到你？",
  commonCancel: "取消",
  commonConfirm: "确认",
  commonClose: "关闭",
  commonRetry: "重试",
  commonCopy: "复制",
  commonCopied: "已复制",
  commonCopyFailed: "复制失败",
  commonEdit: "编辑",
  commonSend: "发送",
  commonStop: "停止",
  commonLoading: "加载中…",
  commonNetworkErrorToast: "网络连接失败，请检查后重试",
  delete: "删除",
  latestReminderLanguage: "中文",
} as const satisfies Record<string, string>;

export const enUS: Record<keyof typeof zhCN, string> = {
  appName: "tessiv",
  chatInputPlaceholderChat: "Message Vantrel",
  welcomeMessageChat250808: "How can I help you today?",
  commonCancel: "Cancel",
  commonConfirm: "Confirm",
  commonClose: "Close",
  commonRetry: "Retry",
  commonCopy: "Copy",
  commonCopied: "Copied",
  commonCopyFailed: "Couldn't copy",
  commonEdit: "Edit",
  commonSend: "Send",
  commonStop: "Stop",
  commonLoading: "Loading…",
  commonNetworkErrorToast: "Network error. Check your connection and try again.",
  delete: "Delete",
  latestReminderLanguage: "English",
};
