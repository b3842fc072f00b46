// Sync badges of the session list and the texts of a blocked sync state
// (also used by the composer's banner).

import type { SessionView } from "../api/types";
import type { MessageKey } from "../i18n";

export type BadgeKind = "fragment" | "blocked" | "uploading" | "pending" | "local" | "synced" | "remote";

export interface Badge {
  kind: BadgeKind;
  key: MessageKey;
}

const REASONS: Record<string, MessageKey> = {
  auth: "sessionCloudBlockedAuth",
  limit: "sessionCloudBlockedLimit",
  network: "sessionCloudBlockedNetwork",
  server: "sessionCloudBlockedServer",
  sync: "sessionCloudBlockedSync",
};

const DETAILS: Record<string, MessageKey> = {
  StorageLimit: "sessionCloudBlockedStorage",
  MembershipExpired: "sessionCloudBlockedMembership",
  DeviceLimit: "sessionCloudBlockedDeviceLimit",
  SyncDisabled: "sessionCloudBlockedSyncDisabled",
  RateLimited: "sessionCloudBlockedRateLimited",
  Unauthorized: "sessionCloudBlockedUnauthorized",
  TokenExpired: "sessionCloudBlockedUnauthorized",
  HttpError: "sessionCloudBlockedServer",
  Unknown: "sessionCloudBlockedServer",
};

export interface BlockedText {
  title: MessageKey;
  detail?: string; // the raw detail, when it did not map to a text
}

// A detail whose code (the part before the first ":") maps is the title on
// its own; otherwise the reason's text (or the generic one) is the title and
// the raw detail goes under it.
export function blockedText(reason: string | undefined, detail: string | undefined): BlockedText {
  const d = detail ?? "";
  const code = d.split(":", 1)[0].trim();
  if (code && Object.hasOwn(DETAILS, code)) return { title: DETAILS[code] };
  const title = reason && Object.hasOwn(REASONS, reason) ? REASONS[reason] : "sessionCloudBlocked";
  return d ? { title, detail: d } : { title };
}

export function syncBadge(s: SessionView, deviceId: string): Badge {
  const owned = s.ownerDeviceId === deviceId;
  if (s.hasFragment || s.transferState === "fragment") {
    return { kind: "fragment", key: owned ? "sessionCloudFragment" : "sessionCloudFragmentRemote" };
  }
  if (s.transferState === "blocked") return { kind: "blocked", key: blockedText(s.blockedReason, s.blockedDetail).title };
  if (s.transferState === "uploading") {
    return { kind: "uploading", key: owned ? "sessionCloudUploading" : "sessionCloudDownloading" };
  }
  if (s.transferState === "pending") return { kind: "pending", key: "sessionCloudPending" };
  if (s.transferState === "local" || s.syncState === "local") return { kind: "local", key: "sessionCloudLocal" };
  return owned ? { kind: "synced", key: "sessionCloudOwnedSynced" } : { kind: "remote", key: "sessionCloudRemote" };
}
