// The composer of the chat view and the pieces other screens use.
export { Composer, type BlockedText, type ComposerProps } from "./composer";

export { type AnswerUsage } from "./usage_figures";
