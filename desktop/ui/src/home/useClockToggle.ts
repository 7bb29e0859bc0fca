import { useCallback, useEffect } from 'react';
import { useClockStore, useLiveSessionSeconds } from '../stores/clock';
import { useTaskTimerStore } from '../stores/taskTimer';
import { useTabStore } from '../stores/tab';
import { macAdminGateBlocks, useHelperGateStore } from '../stores/gates';
import { useDesktopConfigStore } from '../stores/desktopConfig';
import { stopTimer } from '../app/taskActions';
import { clockFigures, type ClockFigures } from './clockFigures';

export interface ClockToggle extends ClockFigures {
  isClockedIn: boolean;
  loading: boolean;
  elapsed: number;
  clockInBlocked: boolean;
  adminGateBlocked: boolean;
  toggle(): Promise<void>;
}

/** Clocks out (stopping the running task first) or in (adopting a session the server already has). */
export async function toggleClock(): Promise<void> {
  const clock = () => useClockStore.getState();
  try {
    if (clock().isClockedIn) {
      const task = useTaskTimerStore.getState().activeTaskId;
      if (task) await stopTimer(task).catch(() => {});
      await clock().clockOut();
      return;
    }
    await clock().fetchStatus();
    if (clock().isClockedIn) {
      useTabStore.getState().setTab('tasks');
      return;
    }
    await clock().clockIn();
    if (clock().isClockedIn) useTabStore.getState().setTab('tasks');
  } catch {
    useClockStore.setState({ loading: false });
  }
}

export function useClockToggle(): ClockToggle {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const loading = useClockStore((s) => s.loading);
  const todayHours = useClockStore((s) => s.todayHours);
  const shift = useClockStore((s) => s.shift);
  const available = useHelperGateStore((s) => s.available);
  const clockInEnabled = useDesktopConfigStore((s) => (s.config as { clockInEnabled?: unknown } | null)?.clockInEnabled);
  const elapsed = useLiveSessionSeconds();

  useEffect(() => {
    if (!isClockedIn) void useHelperGateStore.getState().checkHelper().catch(() => {});
  }, [isClockedIn]);

  const toggle = useCallback(() => toggleClock(), []);
  return {
    isClockedIn,
    loading,
    elapsed,
    ...clockFigures(todayHours, elapsed, shift),
    clockInBlocked: !isClockedIn && clockInEnabled === false,
    adminGateBlocked: !isClockedIn && macAdminGateBlocks(available),
    toggle,
  };
}
