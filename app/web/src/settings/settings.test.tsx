// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";

vi.mock("../api/settings", () => ({ saveSettings: vi.fn(), verifyKey: vi.fn() }));

import { ApiError } from "../api/request";
import { saveSettings, verifyKey } from "../api/settings";
import { t } from "../i18n";
import { useDialogs } from "../stores/dialogs";
import { usePrefs } from "../stores/prefs";
import { ApiKeyTab, verifyErrorOf } from "./api_key_tab";
import { GeneralTab } from "./general_tab";

const save = vi.mocked(saveSettings);
const verify = vi.mocked(verifyKey);

function setBrowserLanguage(lang: string) {
  Object.defineProperty(window.navigator, "language", { value: lang, configurable: true });
}

beforeEach(() => {
  save.mockReset();
  verify.mockReset();
  localStorage.clear();
  usePrefs.setState({ location: null, locale: "en-US", apiKey: null, autoStart: false, autoStartSupported: false, safetyCheck: true, deviceName: "vm" });
});

afterEach(() => {
  cleanup();
  setBrowserLanguage("en-US");
});

describe("general tab", () => {
  it("picks a province and city in a Chinese browser; a new province clears the city", () => {
    setBrowserLanguage("zh-CN");
    render(<GeneralTab />);
    const province = screen.getByLabelText(t("settingsLocationProvince")) as HTMLSelectElement;
    const city = screen.getByLabelText(t("settingsLocationCity")) as HTMLSelectElement;
    expect(city.disabled).toBe(true);
    fireEvent.change(province, { target: { value: "330000" } });
    fireEvent.change(city, { target: { value: "330200" } });
    expect(usePrefs.getState().location).toEqual({ region: "CN", province: "330000", city: "330200" });
    expect(JSON.parse(localStorage.getItem("chat-demo:location")!)).toEqual({ region: "CN", province: "330000", city: "330200" });
    fireEvent.change(province, { target: { value: "440000" } });
    expect(usePrefs.getState().location).toEqual({ region: "CN", province: "440000" });
    fireEvent.change(province, { target: { value: "" } });
    expect(usePrefs.getState().location).toBeNull();
    expect(localStorage.getItem("chat-demo:location")).toBeNull();
  });

  it("picks a region elsewhere", () => {
    render(<GeneralTab />);
    expect(screen.queryByLabelText(t("settingsLocationProvince"))).toBeNull();
    fireEvent.change(screen.getByLabelText(t("settingsLocationRegion")), { target: { value: "JP" } });
    expect(usePrefs.getState().location).toEqual({ region: "JP" });
  });

  it("shows auto start only where supported and returns the switch on failure", async () => {
    const { rerender } = render(<GeneralTab />);
    expect(screen.queryByRole("switch", { name: t("settingsAutoStart") })).toBeNull();
    act(() => usePrefs.setState({ autoStartSupported: true }));
    rerender(<GeneralTab />);
    save.mockRejectedValueOnce(new ApiError("AUTO_START_FAILED", "no", 500));
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: t("settingsAutoStart") }));
    });
    expect(save).toHaveBeenCalledWith({ autoStart: true });
    expect(usePrefs.getState().autoStart).toBe(false);
    save.mockResolvedValueOnce({ autoStart: true, autoStartSupported: true } as never);
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: t("settingsAutoStart") }));
    });
    expect(usePrefs.getState().autoStart).toBe(true);
  });

  it("saves the safety switch and keeps the change when saving fails", async () => {
    render(<GeneralTab />);
    save.mockRejectedValueOnce(new Error("down"));
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: t("settingsSafetyCheck") }));
    });
    expect(save).toHaveBeenCalledWith({ safetyCheck: false });
    expect(usePrefs.getState().safetyCheck).toBe(false);
  });

  it("saves the device name trimmed; a blank or refused name puts the saved one back", async () => {
    render(<GeneralTab />);
    const field = screen.getByLabelText(t("settingsDeviceName")) as HTMLInputElement;
    expect(field.value).toBe("vm");
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.blur(field);
    expect(save).not.toHaveBeenCalled();
    expect(field.value).toBe("vm");

    save.mockRejectedValueOnce(new Error("down"));
    fireEvent.change(field, { target: { value: "desk" } });
    await act(async () => {
      fireEvent.blur(field);
    });
    expect(field.value).toBe("vm");

    save.mockResolvedValueOnce({ deviceName: "work laptop" } as never);
    fireEvent.change(field, { target: { value: "  work laptop " } });
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter" });
      fireEvent.blur(field);
    });
    expect(save).toHaveBeenLastCalledWith({ deviceName: "work laptop" });
    expect(usePrefs.getState().deviceName).toBe("work laptop");
    expect(field.value).toBe("work laptop");
  });
});

describe("API key tab", () => {
  it.each([
    [new ApiError("INVALID_KEY", "bad", 401), { kind: "invalid" }],
    [new ApiError("VERIFY_TIMEOUT", "slow", 504), { kind: "failed", message: "slow" }],
    [new TypeError("Failed to fetch"), { kind: "network" }],
  ])("maps %s", (err, want) => {
    expect(verifyErrorOf(err)).toEqual(want);
  });

  it("saves only a key that passes the check", async () => {
    render(<ApiKeyTab />);
    const field = screen.getByLabelText(t("apiKeyPlaceholder"));
    verify.mockRejectedValueOnce(new ApiError("UPSTREAM_ERROR", "503 busy", 502));
    fireEvent.change(field, { target: { value: " k1 " } });
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    expect(verify).toHaveBeenCalledWith("k1");
    expect(save).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toContain(t("apiKeyVerificationFailed", { message: "503 busy" }));

    verify.mockResolvedValueOnce();
    save.mockResolvedValueOnce({ hasKey: true } as never);
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    expect(save).toHaveBeenCalledWith({ apiKey: "k1" });
    expect(usePrefs.getState().apiKey).toBe("managed-by-chatsvr");
    expect(screen.getByText(t("apiKeySavedHint"))).toBeTruthy();
    expect(screen.queryByLabelText(t("apiKeyPlaceholder"))).toBeNull();
  });

  it("closes the settings after the first key, not after a changed one", async () => {
    for (const [before, closes] of [[null, true], ["managed-by-chatsvr", false]] as const) {
      usePrefs.setState({ apiKey: before });
      useDialogs.setState({ settingsOpen: true, settingsSection: "account" });
      const { unmount } = render(<ApiKeyTab />);
      if (before) fireEvent.click(screen.getByRole("button", { name: t("apiKeyEdit") }));
      verify.mockResolvedValueOnce();
      save.mockResolvedValueOnce({ hasKey: true } as never);
      fireEvent.change(screen.getByLabelText(t("apiKeyPlaceholder")), { target: { value: "k2" } });
      await act(async () => {
        fireEvent.submit(screen.getByLabelText(t("apiKeyPlaceholder")).closest("form")!);
      });
      expect(useDialogs.getState().settingsOpen, String(before)).toBe(!closes);
      unmount();
    }
  });

  it("says that saving failed, not the check, when the key passed but was not stored", async () => {
    render(<ApiKeyTab />);
    const field = screen.getByLabelText(t("apiKeyPlaceholder"));
    verify.mockResolvedValueOnce();
    save.mockRejectedValueOnce(new ApiError("INTERNAL", "database is locked", 500));
    fireEvent.change(field, { target: { value: "k2" } });
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    const alert = screen.getByRole("alert").textContent ?? "";
    expect(alert).toContain(t("apiKeySaveFailed", { message: "database is locked" }));
    expect(alert).not.toContain(t("apiKeyVerificationFailed", { message: "database is locked" }));
    expect(usePrefs.getState().apiKey).toBeNull();
  });
});
