// The cards of the files attached to a draft: a thumbnail for images, an
// icon with the extension and size for other files, the upload state, a
// retry button for failed uploads that may succeed on a second try, and a
// remove button (which also aborts a running upload). A running upload
// shows how much of the file is sent, in words and as a bar.
import { t } from "../i18n";
import { removeFile, retryUpload, type DraftFile } from "../stores/composer";
import { CloseIcon, FileIcon, RetryIcon } from "./icons";
import { extensionLabel, formatSize } from "../ui/file_labels";

export interface FileCardsProps {
  files: readonly DraftFile[];
  retryDisabled: boolean; // while an archive import runs
}

export function FileCards({ files, retryDisabled }: FileCardsProps) {
  if (files.length === 0) return null;
  return (
    <ul className="cmp-files" aria-label={t("uploadAttachFile")}>
      {files.map((f) => (
        <FileCard key={f.key} file={f} retryDisabled={retryDisabled} />
      ))}
    </ul>
  );
}

function FileCard({ file, retryDisabled }: { file: DraftFile; retryDisabled: boolean }) {
  const failed = file.status === "error";
  const statusText = failed
    ? t(file.errorKey ?? "uploadFileStatusFailed")
    : file.status === "uploading"
      ? file.sent !== undefined && file.sent > 0
        ? t("uploadFileProgress", { sent: formatSize(file.sent), total: formatSize(file.size) })
        : t("uploadFileStatusUploading")
      : file.status === "waiting"
        ? t("uploadFileStatusWaiting")
        : formatSize(file.size);
  const image = file.isImage && !!file.previewUrl;
  // How much of a running upload is sent, as a bar along the card's foot.
  const share = file.status === "uploading" && file.sent !== undefined && file.size > 0 ? Math.min(1, file.sent / file.size) : null;
  const spinner = file.status === "uploading" && <span className="cmp-spinner" role="progressbar" aria-label={statusText} />;
  const retry = failed && file.retryable && (
    <button
      type="button"
      className="cmp-file-retry"
      onClick={() => retryUpload(file.key)}
      disabled={retryDisabled}
      aria-label={`${t("uploadRetry")}: ${file.name}`}
      title={t("uploadRetry")}
    >
      <RetryIcon />
      {!image && <span>{t("uploadRetry")}</span>}
    </button>
  );
  return (
    <li
      className={`cmp-file cmp-file-${file.status}${image ? " cmp-file-image" : ""}`}
      title={failed && file.errorText ? `${file.name}\n${statusText}: ${file.errorText}` : `${file.name}\n${statusText}`}
      data-status={file.status}
    >
      {image ? (
        <>
          <img className="cmp-file-thumb" src={file.previewUrl} alt={file.name} />
          {(spinner || failed) && (
            <span className="cmp-file-veil" role={failed ? "alert" : undefined} aria-label={failed ? statusText : undefined}>
              {spinner}
              {retry}
            </span>
          )}
        </>
      ) : (
        <>
          <span className="cmp-file-icon" aria-hidden={!spinner}>
            {spinner || <FileIcon />}
            {!spinner && <span className="cmp-file-ext">{extensionLabel(file.name).slice(0, 4)}</span>}
          </span>
          <span className="cmp-file-meta">
            <span className="cmp-file-name">{file.name}</span>
            <span className="cmp-file-status" role={failed ? "alert" : undefined}>
              {statusText}
              {retry}
            </span>
          </span>
        </>
      )}
      {share !== null && (
        <span
          className="cmp-file-bar"
          role="progressbar"
          aria-label={statusText}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(share * 100)}
          style={{ width: `${share * 100}%` }}
        />
      )}
      <button
        type="button"
        className="cmp-file-remove"
        onClick={() => removeFile(file.key)}
        aria-label={`${t("uploadRemoveFile")}: ${file.name}`}
        title={t("uploadRemoveFile")}
      >
        <CloseIcon />
      </button>
    </li>
  );
}
