// Shared texts: application frame, toasts and generic actions.
// Each catalogue file exports a zh-CN table (the reference) and an en-US
// table typed against it, so a key missing from either fails the build.

export const zhCN = {
  appName: "tessiv",
  chatInputPlaceholderChat: "给 Vantrel 发送消息",
  welcomeMessageChat250808: "今天有什么可以帮到你？",
} as const satisfies Record<string, string>;

export const enUS: Record<keyof typeof zhCN, string> = {
  appName: "tessiv",
  chatInputPlaceholderChat: "Message Vantrel",
  welcomeMessageChat250808: "How can I help you today?",
};
