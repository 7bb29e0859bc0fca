import { create } from 'zustand';

// The running task timer as far as the clock and the sign-out use it: which task runs
// (its key) and since when. The task lists and their actions arrive with the tasks tab.

export interface TaskTimerState {
  activeTaskId: string | null;
  activeTimerStart: number | null;
  myTasks: unknown[];
  assignedTasks: unknown[];
  employees: unknown[];
  loadingTasks: boolean;
  /** Re-reads the running timer from the service (the tasks tab supplies it). */
  fetchActiveTimer(): Promise<void>;
  resetTasks(): void;
}

export const useTaskTimerStore = create<TaskTimerState>((set) => ({
  activeTaskId: null,
  activeTimerStart: null,
  myTasks: [],
  assignedTasks: [],
  employees: [],
  loadingTasks: false,
  fetchActiveTimer: async () => {},
  resetTasks: () =>
    set({ activeTaskId: null, activeTimerStart: null, myTasks: [], assignedTasks: [], employees: [], loadingTasks: false }),
}));
