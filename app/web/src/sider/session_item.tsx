// One entry of the session list: title (or the inline rename field), the
// sync badge when paired, and a menu with rename, export (Markdown, JSON)
// and delete.
import { useEffect, useRef, useState } from "react";
import type { SessionView } from "../api/types";
import { t } from "../i18n";
import { blockedText, syncBadge } from "../session/sync_badge";
import { IconDots, IconDownload, IconPencil, IconTrash } from "../ui/icons";
import { Menu } from "../ui/menu";
import { exportFromList, renameFromList } from "./session_actions";

export interface SessionItemProps {
  session: SessionView;
  active: boolean;
  paired: boolean;
  deviceId: string;
  streaming: boolean;
  onOpen: (id: string) => void;
  onDelete: (id: string) => void;
}

export function SessionItem({ session, active, paired, deviceId, streaming, onOpen, onDelete }: SessionItemProps) {
  const [editing, setEditing] = useState(false);
  const title = session.title.trim() || t("untitledChat");
  return (
    <li className={"session-item" + (active ? " session-item-active" : "")} data-session-id={session.id}>
      {editing ? (
        <RenameField session={session} onDone={() => setEditing(false)} />
      ) : (
        <button
          type="button"
          className="session-open"
          onClick={() => onOpen(session.id)}
          aria-current={active ? "page" : undefined}
          title={title}
        >
          <span className={"session-title" + (session.title.trim() ? "" : " session-title-untitled")}>{title}</span>
          {streaming && <span className="session-live" aria-hidden="true" />}
          {paired && <Badge session={session} deviceId={deviceId} />}
        </button>
      )}
      {!editing && (
        <Menu
          label={t("sessionMenu")}
          button={<IconDots size={16} />}
          items={[
            { label: t("sessionRename"), icon: <IconPencil size={16} />, onSelect: () => setEditing(true) },
            { label: t("sessionExportMarkdown"), icon: <IconDownload size={16} />, onSelect: () => void exportFromList(session.id, "markdown") },
            { label: t("sessionExportJson"), icon: <IconDownload size={16} />, onSelect: () => void exportFromList(session.id, "json") },
            { label: t("delete"), icon: <IconTrash size={16} />, danger: true, onSelect: () => onDelete(session.id) },
          ]}
        />
      )}
    </li>
  );
}

function Badge({ session, deviceId }: { session: SessionView; deviceId: string }) {
  const badge = syncBadge(session, deviceId);
  let tip = t(badge.key);
  if (badge.kind === "blocked") {
    const b = blockedText(session.blockedReason, session.blockedDetail);
    tip = b.detail ? `${t(b.title)}\n${b.detail}` : t(b.title);
  }
  return <span className={`sync-badge sync-badge-${badge.kind}`} title={tip} aria-label={tip} data-badge={badge.kind} />;
}

function RenameField({ session, onDone }: { session: SessionView; onDone: () => void }) {
  const [value, setValue] = useState(session.title);
  const input = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const finish = (save: boolean) => {
    if (finished.current) return;
    finished.current = true;
    onDone();
    if (save) void renameFromList(session.id, value);
  };
  return (
    <input
      ref={input}
      className="session-rename"
      value={value}
      aria-label={t("sessionRename")}
      maxLength={200}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) {
          e.preventDefault();
          finish(true);
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
    />
  );
}
