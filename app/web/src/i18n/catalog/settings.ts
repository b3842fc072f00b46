// Texts of the settings screens. zh-CN is the reference; en-US has the same keys.

export const zhCN = {} as const satisfies Record<string, string>;

export const enUS: Record<keyof typeof zhCN, string> = {};
