// Pairing with a sync service and the account views of the local API
// (/api/server/...).
import { request } from "./request";
import type { PairingView, SettingsView } from "./types";

export interface PairResult {
  paired: true;
  url: string;
  deviceId: string;
  kind: "selfHosted" | "official";
}

export interface RemoteDevice {
  deviceId: string;
  name: string;
  platform: string;
  lastSeen: number;
  current: boolean;
}

export interface DevicesResult {
  currentDeviceId: string;
  devices: RemoteDevice[];
}

export interface AccountItem {
  name: string;
  value: string;
  action?: { text: string; url: string };
}

export function loginSelfHosted(url: string, password: string): Promise<PairResult> {
  return request<PairResult>("POST", "/api/server/login", { body: { url, password } });
}

export function loginOfficial(phone: string, password: string): Promise<PairResult> {
  return request<PairResult>("POST", "/api/server/officialLogin", { body: { phone, password } });
}

export async function disconnectServer(): Promise<void> {
  await request("POST", "/api/server/disconnect");
}

export function listDevices(): Promise<DevicesResult> {
  return request<DevicesResult>("GET", "/api/server/devices");
}

export async function revokeDevice(deviceId: string): Promise<void> {
  await request("DELETE", "/api/server/devices/" + encodeURIComponent(deviceId));
}

export async function getAccount(): Promise<AccountItem[]> {
  const r = await request<{ items: AccountItem[] | null }>("GET", "/api/server/account");
  return r.items ?? [];
}

// The current pairing with its health, as the settings view reports it.
export async function getPairing(): Promise<PairingView> {
  const s = await request<SettingsView>("GET", "/api/settings");
  return s.server ?? { paired: false, url: "", deviceId: "", kind: "" };
}
