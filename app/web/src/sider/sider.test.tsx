// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import type { SessionView } from "../api/types";
import { t } from "../i18n";
import { useApp } from "../stores/app";
import { Sider } from "./sider";

function entry(id: string, title: string, updatedAt: number, over: Partial<SessionView> = {}): SessionView {
  return {
    id,
    title,
    ownerDeviceId: "me",
    createdAt: 1,
    updatedAt,
    syncState: "synced",
    readOnly: false,
    hasOpenTurn: false,
    transferState: "synced",
    hasFragment: false,
    ...over,
  };
}

beforeEach(() => {
  window.matchMedia = ((q: string) => ({
    matches: false,
    media: q,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
  const now = Date.now();
  useApp.setState({
    ready: true,
    deviceId: "me",
    activeId: "b",
    sessions: [
      entry("a", "", now),
      entry("b", "Trip plan", now - 86_400_000 * 40),
      entry("c", "Blocked one", now - 86_400_000 * 40, { transferState: "blocked", blockedReason: "sync", blockedDetail: "odd: x" }),
    ],
    server: { paired: false, url: "", deviceId: "", kind: "" },
  });
});

afterEach(cleanup);

describe("session list", () => {
  it("groups by day, names untitled sessions and marks the open one", () => {
    render(<Sider />);
    expect(screen.getByText(t("sessionHistoryTimelineLabelToday"))).toBeTruthy();
    expect(screen.getByText(t("untitledChat"))).toBeTruthy();
    const open = screen.getByText("Trip plan").closest("button")!;
    expect(open.getAttribute("aria-current")).toBe("page");
    expect(document.querySelectorAll("[data-badge]")).toHaveLength(0);
  });

  it("shows sync badges only when paired, with the blocked text and detail", () => {
    useApp.setState({ server: { paired: true, url: "u", deviceId: "d", kind: "selfHosted" } });
    render(<Sider />);
    const badges = [...document.querySelectorAll("[data-badge]")].map((b) => [b.getAttribute("data-badge"), b.getAttribute("title")]);
    expect(badges).toEqual([
      ["synced", t("sessionCloudOwnedSynced")],
      ["synced", t("sessionCloudOwnedSynced")],
      ["blocked", `${t("sessionCloudBlockedSync")}\nodd: x`],
    ]);
  });
});
