// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";

vi.mock("../api/server", () => ({
  loginSelfHosted: vi.fn(),
  loginOfficial: vi.fn(),
  disconnectServer: vi.fn(),
  listDevices: vi.fn(async () => ({ currentDeviceId: "me", devices: [] })),
  revokeDevice: vi.fn(),
  getAccount: vi.fn(async () => []),
  getPairing: vi.fn(async () => ({ paired: true, url: "", deviceId: "me", kind: "official" })),
}));
vi.mock("../api/sessions", () => ({ listSessions: vi.fn(async () => []) }));

import { getAccount, loginOfficial, loginSelfHosted } from "../api/server";
import { ApiError } from "../api/request";
import { t } from "../i18n";
import { useApp } from "../stores/app";
import { usePrefs } from "../stores/prefs";
import { lastSeenText, phoneInput, SyncTab } from "./sync_tab";

const official = vi.mocked(loginOfficial);
const selfHosted = vi.mocked(loginSelfHosted);

beforeEach(() => {
  official.mockReset();
  selfHosted.mockReset();
  usePrefs.setState({ locale: "en-US" });
  useApp.setState({ server: { paired: false, url: "", deviceId: "", kind: "" }, officialBaseUrl: "https://sync.example/" });
});

afterEach(cleanup);

// Role queries in jsdom are slow on a loaded machine: room beyond the default 5 s.
describe("sync tab", { timeout: 20_000 }, () => {
  it("keeps the phone to 11 digits and checks it before sending", async () => {
    expect(phoneInput("1a3b8-0000 00001 2")).toBe("13800000000");
    render(<SyncTab />);
    const phone = screen.getByLabelText(t("syncPhoneLabel")) as HTMLInputElement;
    fireEvent.change(phone, { target: { value: "abc12800000000" } });
    expect(phone.value).toBe("12800000000");
    fireEvent.change(screen.getByLabelText(t("syncPasswordLabel")), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: t("syncLogin") }));
    expect(screen.getByRole("alert").textContent).toBe(t("syncPhoneInvalid"));
    fireEvent.change(phone, { target: { value: "13800000000" } });
    fireEvent.change(screen.getByLabelText(t("syncPasswordLabel")), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: t("syncLogin") }));
    expect(screen.getByRole("alert").textContent).toBe(t("syncPasswordRequired"));
    expect(official).not.toHaveBeenCalled();
    expect(screen.getByText(t("syncRegister")).getAttribute("href")).toBe("https://sync.example/register");
  });

  it("asks before an empty self-hosted password and shows the service's refusal", async () => {
    selfHosted.mockRejectedValue(new ApiError("InvalidPassword", "wrong password", 400));
    render(<SyncTab />);
    fireEvent.click(screen.getByLabelText(new RegExp(t("syncSelfHosted"))));
    fireEvent.click(screen.getByRole("button", { name: t("syncLogin") }));
    expect(screen.getByRole("alert").textContent).toBe(t("syncMissingUrl"));
    fireEvent.change(screen.getByLabelText(t("syncAddressLabel")), { target: { value: " http://h:1 " } });
    fireEvent.click(screen.getByRole("button", { name: t("syncLogin") }));
    expect(screen.getByText(t("syncEmptyPasswordConfirm"))).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: t("commonCancel") }));
    expect(selfHosted).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: t("syncLogin") }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: t("syncEmptyPasswordContinue") }));
    });
    expect(selfHosted).toHaveBeenCalledWith("http://h:1", "");
    expect(screen.getByRole("alert").textContent).toBe("wrong password");
    expect(useApp.getState().server.paired).toBe(false);
  });

  it("keeps the self-hosted address in the form after a disconnect", async () => {
    useApp.setState({ server: { paired: true, url: "http://h:1", deviceId: "me", kind: "selfHosted" } });
    render(<SyncTab />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: t("syncDisconnect") }));
    });
    await act(async () => {
      fireEvent.click(screen.getAllByRole("button", { name: t("syncDisconnect") }).at(-1)!);
    });
    const address = screen.getByLabelText(t("syncAddressLabel")) as HTMLInputElement;
    expect(address.value).toBe("http://h:1");
  });

  it("opens only web addresses from account actions", async () => {
    vi.mocked(getAccount).mockResolvedValue([
      { name: "Plan", value: "Pro", action: { text: "Bad", url: "javascript:alert(1)" } },
      { name: "Storage", value: "1 GB", action: { text: "Good", url: "HTTPS://example.com/x" } },
    ]);
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    useApp.setState({ server: { paired: true, url: "https://sync.example", deviceId: "me", kind: "official" } });
    await act(async () => {
      render(<SyncTab />);
    });
    fireEvent.click(screen.getByRole("button", { name: "Bad" }));
    expect(open).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Good" }));
    expect(open).toHaveBeenCalledWith("HTTPS://example.com/x", "_blank", "noopener,noreferrer");
    expect(screen.queryByText("https://sync.example")).toBeNull();  // no address for official sync
    expect(lastSeenText(0)).toBe("-");
  });
});
