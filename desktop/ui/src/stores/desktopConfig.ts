import { create } from 'zustand';

// The workspace's desktop-tracking configuration. Only what sign-out needs lives here so
// far: the tracking controllers that read and refresh it arrive with desktop tracking.

export interface DesktopConfig {
  screenshotsEnabled?: boolean;
  appUsageEnabled?: boolean;
  [field: string]: unknown;
}

interface DesktopConfigState {
  config: DesktopConfig | null;
  loaded: boolean;
  resetConfig(): void;
}

export const useDesktopConfigStore = create<DesktopConfigState>((set) => ({
  config: null,
  loaded: false,
  resetConfig: () => set({ config: null, loaded: false }),
}));
