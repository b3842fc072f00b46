// What the question and the answer rows of the chat view share: their
// props, the row element, and the version switcher that remembers where it
// was on screen when a version is chosen.
import { forwardRef, type ReactNode, type RefObject } from "react";
import type { Message, Versions } from "../session/convert";
import { useApp } from "../stores/app";
import { VersionSwitcher } from "./version_switcher";

export interface MessageItemProps<M extends Message> {
  sessionId: string;
  index: number; // position in the visible conversation
  message: M;
  versions: Versions;
  onSelectVersion: (index: number, id: string, switcher: HTMLElement | null) => void;
}

// The row element of a message: its role's class and its id.
export const MessageRow = forwardRef<HTMLDivElement, { message: Message; status?: string; children: ReactNode }>(function MessageRow(
  { message, status, children },
  ref,
) {
  return (
    <div className={message.role === "user" ? "msg msg-user" : "msg msg-assistant"} ref={ref} data-message-id={message.id} data-status={status}>
      {children}
    </div>
  );
});

// Whether the session streams. Read by the action rows alone, so that
// marking a session streaming redraws only them.
export function useSessionStreaming(sessionId: string): boolean {
  return useApp((s) => !!s.streaming[sessionId]);
}

// The version switcher of a row; a choice reports the switcher's element,
// so that the view can keep it in place.
export function RowVersions({
  index,
  versions,
  disabled,
  row,
  onSelectVersion,
}: Pick<MessageItemProps<Message>, "index" | "versions" | "onSelectVersion"> & { disabled: boolean; row: RefObject<HTMLDivElement | null> }) {
  return (
    <VersionSwitcher
      index={versions.index}
      count={versions.ids.length}
      disabled={disabled}
      onSelect={(i) => onSelectVersion(index, versions.ids[i], row.current?.querySelector<HTMLElement>("[data-version-switcher]") ?? null)}
    />
  );
}
