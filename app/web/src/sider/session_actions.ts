// Rename, export and delete of a session from the list.
import { exportSession, type ExportFormat } from "../api/exports";
import { deleteSession, renameSession } from "../api/sessions";
import { saveBlob } from "../ui/save_file";
import { t } from "../i18n";
import { forgetSession, reloadSessions, retitleLocally, toastError } from "../stores/app_actions";
import { useApp } from "../stores/app";

// Saves a changed, non-blank title (trimmed). The title shows at once; when
// saving fails the list is reloaded and a toast explains.
export async function renameFromList(id: string, input: string): Promise<void> {
  const title = input.trim();
  const cur = useApp.getState().sessions.find((s) => s.id === id);
  if (!title || !cur || cur.title === title) return;
  retitleLocally(id, title);
  try {
    await renameSession(id, title);
  } catch (e) {
    toastError(e, t("sessionRenameFailed"));
    void reloadSessions();
  }
}

// Deletes the session; on success it leaves the list and the cache and the
// view goes to the new chat when it was open. Returns whether it worked.
export async function deleteFromList(id: string): Promise<boolean> {
  try {
    await deleteSession(id);
  } catch (e) {
    toastError(e, t("sessionDeleteFailed"));
    return false;
  }
  forgetSession(id);
  return true;
}

// Downloads the session as a file in the given format; a toast explains a
// failure.
export async function exportFromList(id: string, format: ExportFormat): Promise<void> {
  try {
    const f = await exportSession(id, format);
    saveBlob(f.blob, f.name);
  } catch (e) {
    toastError(e, t("sessionExportFailed"));
  }
}
