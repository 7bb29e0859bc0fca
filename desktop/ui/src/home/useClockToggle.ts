import { useCallback, useEffect } from 'react';
import { liveSessionSeconds, useClockStore, useLiveSessionSeconds } from '../stores/clock';
import { useTicked, useTickingFigure } from '../lib/ticker';
import { useTabStore } from '../stores/tab';
import { macAdminGateBlocks, useHelperGateStore } from '../stores/gates';
import { useDesktopConfigStore } from '../stores/desktopConfig';
import { stopRunningTimer } from '../app/taskActions';
import { clockFigures, type ClockFigures } from './clockFigures';

/** The clock's state and its button, without the figures that count. */
export interface ClockControl {
  isClockedIn: boolean;
  loading: boolean;
  clockInBlocked: boolean;
  adminGateBlocked: boolean;
  toggle(): Promise<void>;
}

export interface LiveClockFigures extends ClockFigures {
  isClockedIn: boolean;
  elapsed: number;
}

export interface ClockToggle extends ClockControl, LiveClockFigures {}

/** Clocks out (stopping the running task first) or in (adopting a session the server already has). */
export async function toggleClock(): Promise<void> {
  const clock = () => useClockStore.getState();
  try {
    if (clock().isClockedIn) {
      await stopRunningTimer().catch(() => {});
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

export function useClockControl(): ClockControl {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const loading = useClockStore((s) => s.loading);
  const available = useHelperGateStore((s) => s.available);
  const clockInEnabled = useDesktopConfigStore((s) => (s.config as { clockInEnabled?: unknown } | null)?.clockInEnabled);

  useEffect(() => {
    if (!isClockedIn) void useHelperGateStore.getState().checkHelper().catch(() => {});
  }, [isClockedIn]);

  const toggle = useCallback(() => toggleClock(), []);
  return {
    isClockedIn,
    loading,
    clockInBlocked: !isClockedIn && clockInEnabled === false,
    adminGateBlocked: !isClockedIn && macAdminGateBlocks(available),
    toggle,
  };
}

/**
 * What `pick` takes from the live figures, recomputed on every tick while clocked in; the
 * component renders again only when that changes, so a figure shown in minutes renders once a
 * minute and the rest of its card not at all.
 */
export function useLiveClockFigure<T>(pick: (f: LiveClockFigures) => T): T {
  const [counting, figures] = useLiveFigures();
  return useTicked(counting, (now) => pick(figures(now)));
}

/** The same for a text shown in a `.ticking-figure` box: a ref for the box, written on each tick. */
export function useLiveClockText(pick: (f: LiveClockFigures) => string): (el: HTMLElement | null) => void {
  const [counting, figures] = useLiveFigures();
  return useTickingFigure(counting, (now) => pick(figures(now)));
}

function useLiveFigures(): [boolean, (now: number) => LiveClockFigures] {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const clockInMs = useClockStore((s) => s.clockInMs);
  const todayHours = useClockStore((s) => s.todayHours);
  const shift = useClockStore((s) => s.shift);
  const counting = isClockedIn && clockInMs !== null;
  return [
    counting,
    (now) => {
      const elapsed = counting ? liveSessionSeconds(now) : 0;
      return { isClockedIn, elapsed, ...clockFigures(todayHours, elapsed, shift) };
    },
  ];
}

export function useClockToggle(): ClockToggle {
  const control = useClockControl();
  const todayHours = useClockStore((s) => s.todayHours);
  const shift = useClockStore((s) => s.shift);
  const elapsed = useLiveSessionSeconds();
  return { ...control, elapsed, ...clockFigures(todayHours, elapsed, shift) };
}
