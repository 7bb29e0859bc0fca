import { useEffect } from 'react';
import { create } from 'zustand';
import { rendererLog } from '../lib/log';

// The one `main` window is either full (420 × 700) or the mini timer bar. Holds keep it
// full while something must stay on screen (an idle warning, a blocked application, the close
// dialog, a forced update, the wrong application); `pulse` asks for the full window once.

export type WindowMode = 'mini' | 'full';

interface WindowModeState {
  pulse: number;
  locks: string[];
  requestFullWindow(): void;
  holdFullWindow(name: string): void;
  releaseFullWindow(name: string): void;
  reset(): void;
}

export const useWindowModeStore = create<WindowModeState>((set) => ({
  pulse: 0,
  locks: [],
  requestFullWindow: () => set((s) => ({ pulse: s.pulse + 1 })),
  holdFullWindow: (name) => set((s) => (s.locks.includes(name) ? s : { locks: [...s.locks, name] })),
  releaseFullWindow: (name) => set((s) => (s.locks.includes(name) ? { locks: s.locks.filter((l) => l !== name) } : s)),
  reset: () => set({ locks: [] }),
}));

export const SWITCH_WINDOW_MS = 10_000;
export const MAX_SWITCHES = 4;
export const FULL_HOLD_MS = 60_000;

let recentSwitches: number[] = [];
let miniRefusedUntil = 0;

/**
 * Throttles automatic mode changes: a fifth switch within 10 s holds the window
 * full for 60 s (a switch to full stays allowed meanwhile).
 */
export function allowAutoWindowSwitch(mode: WindowMode, now: number = Date.now()): boolean {
  if (mode === 'mini' && now < miniRefusedUntil) return false;
  recentSwitches = recentSwitches.filter((t) => now - t < SWITCH_WINDOW_MS);
  recentSwitches.push(now);
  if (recentSwitches.length <= MAX_SWITCHES) return true;
  rendererLog(
    'warn',
    `window-mode: ${recentSwitches.length} automatic window switches in ${SWITCH_WINDOW_MS / 1000}s — holding the full window for ${FULL_HOLD_MS / 1000}s`,
  );
  miniRefusedUntil = now + FULL_HOLD_MS;
  recentSwitches = [];
  return mode === 'full';
}

/** How much longer the throttle refuses the mini mode, in ms (0 when it does not). */
export function miniRefusedFor(now: number = Date.now()): number {
  return Math.max(0, miniRefusedUntil - now);
}

/** Tests start with no switch history. */
export function resetWindowSwitchThrottle(): void {
  recentSwitches = [];
  miniRefusedUntil = 0;
}

/** Keeps the window full while `active` holds (and asks for it once when the hold begins). */
export function useFullWindowHold(active: boolean, name: string): void {
  useEffect(() => {
    if (!active) return;
    const store = useWindowModeStore.getState();
    store.holdFullWindow(name);
    store.requestFullWindow();
    return () => useWindowModeStore.getState().releaseFullWindow(name);
  }, [active, name]);
}
