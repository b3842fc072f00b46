// Settings, key check and the start-up snapshot of the local API.
import { request } from "./request";
import type { Bootstrap, SettingsView } from "./types";

export function getBootstrap(): Promise<Bootstrap> {
  return request<Bootstrap>("GET", "/api/bootstrap");
}

// Members that PUT /api/settings accepts; only the changed ones are sent.
export interface SettingsChange {
  apiKey?: string;
  clearKey?: boolean;
  thinking?: boolean;
  search?: boolean;
  safetyCheck?: boolean;
  autoStart?: boolean;
  deviceName?: string;
}

export function saveSettings(change: SettingsChange): Promise<SettingsView> {
  return request<SettingsView>("PUT", "/api/settings", { body: change });
}

// Checks a key against the LLM service (the key is not stored by this).
// Sent without X-Language.
export async function verifyKey(apiKey: string): Promise<void> {
  await request("POST", "/api/settings/verify", { body: { apiKey }, language: false });
}
