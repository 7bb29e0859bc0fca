import { create } from 'zustand';

export type TabId = 'tasks' | 'regularise' | 'week' | 'profile';

interface TabState {
  tab: TabId;
  setTab(tab: TabId): void;
}

/** The selected bottom tab; in memory only, kept across sign-out. */
export const useTabStore = create<TabState>((set) => ({
  tab: 'tasks',
  setTab: (tab) => set({ tab }),
}));
