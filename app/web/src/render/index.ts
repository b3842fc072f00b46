// Answer rendering: what the chat view mounts and calls.
export { AnswerView, type AnswerViewProps, type AnswerViewStatus } from "./answer_view";
export { SidePanel, useSidePanelReset } from "./side_panel";
export { QuestionFiles, QuestionView } from "./question_files";
export { Markdown, type MarkdownProps } from "./markdown/markdown";
export { visibleAnswerText, isRefusal, buildAnswerModel } from "./view_model";
export { prepareAnswer } from "./prepare";
export { formatSize } from "../ui/file_labels";
export type { Source } from "./sources";
