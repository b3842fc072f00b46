// Layout store: whether the session drawer is open on narrow screens.
import { create } from "zustand";

export const NARROW_MAX_WIDTH = 767; // below 768 px the side bar is a drawer

export const useLayout = create<{ drawerOpen: boolean }>(() => ({ drawerOpen: false }));

export function setDrawerOpen(open: boolean): void {
  useLayout.setState({ drawerOpen: open });
}
