import { describe, expect, it } from "vitest";
import type { SessionView } from "../api/types";
import { blockedText, syncBadge } from "./sync_badge";

describe("blockedText", () => {
  it.each([
    ["auth", "", { title: "sessionCloudBlockedAuth" }],
    ["limit", undefined, { title: "sessionCloudBlockedLimit" }],
    ["network", "dial tcp: timeout", { title: "sessionCloudBlockedNetwork", detail: "dial tcp: timeout" }],
    ["server", "HttpError: 502", { title: "sessionCloudBlockedServer" }],
    ["sync", "Unknown", { title: "sessionCloudBlockedServer" }],
    ["sync", "weird failure", { title: "sessionCloudBlockedSync", detail: "weird failure" }],
    ["limit", "StorageLimit: 5 GB used", { title: "sessionCloudBlockedStorage" }],
    ["auth", "MembershipExpired", { title: "sessionCloudBlockedMembership" }],
    ["limit", "DeviceLimit:3", { title: "sessionCloudBlockedDeviceLimit" }],
    ["sync", "SyncDisabled: by admin", { title: "sessionCloudBlockedSyncDisabled" }],
    ["server", "RateLimited", { title: "sessionCloudBlockedRateLimited" }],
    ["auth", "Unauthorized: no", { title: "sessionCloudBlockedUnauthorized" }],
    ["auth", "TokenExpired: at 5", { title: "sessionCloudBlockedUnauthorized" }],
    ["other", "", { title: "sessionCloudBlocked" }],
    ["", "constructor", { title: "sessionCloudBlocked", detail: "constructor" }],
    [undefined, "x: y", { title: "sessionCloudBlocked", detail: "x: y" }],
  ])("reason %j, detail %j", (reason, detail, want) => {
    expect(blockedText(reason, detail)).toEqual(want);
  });
});

describe("syncBadge", () => {
  const base: SessionView = {
    id: "s",
    title: "",
    ownerDeviceId: "me",
    createdAt: 1,
    updatedAt: 1,
    syncState: "synced",
    readOnly: false,
    hasOpenTurn: false,
    transferState: "synced",
    hasFragment: false,
  };
  it.each([
    [{ hasFragment: true, transferState: "blocked" }, "me", "sessionCloudFragment"],
    [{ transferState: "fragment" }, "other", "sessionCloudFragmentRemote"],
    [{ transferState: "blocked", blockedReason: "network" }, "me", "sessionCloudBlockedNetwork"],
    [{ transferState: "blocked", blockedReason: "auth", blockedDetail: "TokenExpired: x" }, "me", "sessionCloudBlockedUnauthorized"],
    [{ transferState: "uploading" }, "me", "sessionCloudUploading"],
    [{ transferState: "uploading" }, "other", "sessionCloudDownloading"],
    [{ transferState: "pending" }, "me", "sessionCloudPending"],
    [{ transferState: "local" }, "me", "sessionCloudLocal"],
    [{ syncState: "local", transferState: "synced" }, "me", "sessionCloudLocal"],
    [{}, "me", "sessionCloudOwnedSynced"],
    [{}, "other", "sessionCloudRemote"],
  ] as [Partial<SessionView>, string, string][])("%j on device %s shows %s", (over, device, key) => {
    // The device id passed is this device; "other" makes the session foreign.
    const s = { ...base, ...over };
    expect(syncBadge(s, device === "me" ? "me" : "someone-else").key).toBe(key);
  });
});
