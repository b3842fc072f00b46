// The failures of the reading stage of the history import. Each carries one
// key of the message catalogue; no request has been made when one is thrown.

export type BackupErrorKey =
  | "backupUnrecognized"
  | "backupNewerVersion"
  | "backupInvalidVersion"
  | "backupIncomplete"
  | "backupInvalidJson"
  | "backupInvalidBranches"
  | "backupInvalidFiles";

export class BackupError extends Error {
  constructor(
    readonly key: BackupErrorKey,
    readonly detail = "",
  ) {
    super(detail ? `${key}: ${detail}` : key);
    this.name = "BackupError";
  }
}

// Thrown by the checks of the export's documents; always a
// "backupIncomplete" failure.
export function incomplete(detail: string): never {
  throw new BackupError("backupIncomplete", detail);
}
