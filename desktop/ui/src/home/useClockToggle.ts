import { useCallback, useEffect } from 'react';
import { liveSessionSeconds, useClockStore, useLiveSessionSeconds } from '../stores/clock';
import { useTicked, useTickingFigure } from '../lib/ticker';
import { useTabStore } from '../stores/tab';
import { macAdminGateBlocks, useHelperGateStore } from '../stores/gates';
import { useDesktopConfigStore } from '../stores/desktopConfig';
import { stopRunningTimer } from '../stores/taskActions';
import { waitAtMost } from '../api/wait';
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

/** How long a clock-out waits for the running timer's stop before it goes on without it. */
export const CLOCK_OUT_STOP_MS = 5_000;

let toggling: Promise<void> | null = null;

/** Tests begin each case as a fresh page load. */
export function resetClockToggle(): void {
  toggling = null;
}

/**
 * Clocks out (stopping the running task first) or in (adopting a session the server already has).
 * One press, one clock action: a press while one runs joins it, and the button shows busy from
 * the press until its clock action has ended.
 */
export function toggleClock(): Promise<void> {
  toggling ??= runToggle().finally(() => {
    toggling = null;
  });
  return toggling;
}

async function runToggle(): Promise<void> {
  const clock = () => useClockStore.getState();
  try {
    if (clock().isClockedIn) {
      useClockStore.setState({ loading: true });
      // A stop still queued behind a slow press goes out in its turn; the clock-out does not wait for it.
      await waitAtMost(stopRunningTimer(), CLOCK_OUT_STOP_MS);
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
