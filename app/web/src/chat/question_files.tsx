// The files of a question as simple chips (name and extension). Stand-in
// until the answer renderer's QuestionFiles is wired in here.
import type { MessageFile } from "../session/convert";
import { IconFile } from "../ui/icons";

export function QuestionFilesSlot({ files }: { files: MessageFile[] }) {
  if (files.length === 0) return null;
  return (
    <ul className="question-files">
      {files.map((f) => (
        <li key={f.id || f.name} className="question-file">
          <IconFile size={16} />
          <a href={`/api/attachments/${encodeURIComponent(f.id)}`} target="_blank" rel="noopener noreferrer">
            {f.name}
          </a>
        </li>
      ))}
    </ul>
  );
}
