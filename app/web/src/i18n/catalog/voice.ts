// Texts of voice input and read-aloud. zh-CN is the reference; en-US has
// the same keys.

export const zhCN = {
  voiceInputStart: "语音输入",
  voiceInputStop: "结束录音",
  voiceInputTranscribing: "正在识别，点击取消",
  voiceInputUnavailable: "语音输入需要安全连接（HTTPS 或本机地址）",
  voiceInputLimitReached: "录音已达 120 秒上限，已自动结束",
  voiceInputEmpty: "没有识别到内容",
  voiceInputPermissionDenied: "无法使用麦克风：权限被拒绝",
  voiceInputNoDevice: "没有找到麦克风",
  voiceInputFailed: "语音识别失败，请重试",
  ttsReadAloud: "朗读",
  ttsStop: "停止朗读",
  ttsLoading: "正在生成语音",
  ttsUnavailable: "朗读功能暂不可用",
  ttsFailed: "朗读失败，请重试",
  apiKeyInvalidRetry: "API Key 无效，请检查后重试",
  insufficientBalance: "账户余额不足",
  rateLimited: "请求过于频繁，请稍后再试",
} as const satisfies Record<string, string>;

export const enUS: Record<keyof typeof zhCN, string> = {
  voiceInputStart: "Voice input",
  voiceInputStop: "Stop recording",
  voiceInputTranscribing: "Transcribing, click to cancel",
  voiceInputUnavailable: "Voice input needs a secure connection (HTTPS or this computer's address)",
  voiceInputLimitReached: "The recording reached the 120-second limit and stopped",
  voiceInputEmpty: "No speech was recognised",
  voiceInputPermissionDenied: "The microphone cannot be used: permission was denied",
  voiceInputNoDevice: "No microphone was found",
  voiceInputFailed: "Voice input failed, please try again",
  ttsReadAloud: "Read aloud",
  ttsStop: "Stop reading",
  ttsLoading: "Preparing audio",
  ttsUnavailable: "Read-aloud is not available",
  ttsFailed: "Read-aloud failed, please try again",
  apiKeyInvalidRetry: "The API key is invalid; check it and try again",
  insufficientBalance: "Insufficient account balance",
  rateLimited: "Too many requests; please try again later",
};
