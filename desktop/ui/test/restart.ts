import type { ReactElement } from 'react';
import { act, cleanup, render } from '@testing-library/react';
import { vi } from 'vitest';
import { resetApiClientState } from '../src/api/client';
import { resetAuthModuleState, useAuthStore } from '../src/stores/auth';
import { clockInitialFields, resetClockModuleState, useClockStore } from '../src/stores/clock';
import { resetIdleModuleState } from '../src/stores/idle';
import { DEFAULT_POLICY, fetchInactivityPolicy, resetInactivitySync, useInactivityStore } from '../src/stores/inactivity';
import { resetTaskTimerModuleState, useTaskTimerStore } from '../src/stores/taskTimer';
import { resetUpdateInstallState } from '../src/updates/installation';
import { resetTrackingModuleState } from '../src/tracking/loops';
import { resetIdleWarningModuleState } from '../src/controllers/IdleWarning';

// The program's process ending and starting again, for tests that run on fake timers.

/**
 * The process goes now: no way out runs, the page is gone, and local storage stays as it stood at
 * this instant, whatever the page still had under way would have written after it.
 */
export async function processGone(): Promise<void> {
  const stood = Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i)!).map((k) => [k, localStorage.getItem(k)!]);
  cleanup();
  await act(() => vi.advanceTimersByTimeAsync(0));
  localStorage.clear();
  for (const [k, v] of stood) localStorage.setItem(k, v);
}

/**
 * The program starts again: a fresh page on the local storage that is there (session storage and
 * the page's memory gone), then the start-up check of the stored session.
 */
export async function startAgain(): Promise<void> {
  freshPage();
  await act(() => useAuthStore.getState().loadUser());
}

/**
 * A new page on the local storage that is there, before its start: session storage and the page's
 * memory are gone. The page's start (the root's mount, or `loadUser`) is the caller's.
 */
export function freshPage(): void {
  sessionStorage.clear();
  resetApiClientState();
  resetIdleModuleState();
  resetClockModuleState();
  resetInactivitySync();
  resetTaskTimerModuleState();
  resetAuthModuleState();
  resetUpdateInstallState();
  resetTrackingModuleState();
  resetIdleWarningModuleState();
  useClockStore.setState({ ...clockInitialFields(), liveElapsedSec: 0 });
  useInactivityStore.setState({ policy: DEFAULT_POLICY, loaded: false, open: null, queue: [] });
  useTaskTimerStore.setState(useTaskTimerStore.getInitialState(), true);
  useAuthStore.setState({ user: null, isLoading: true, isAuthenticated: false, sessionEndedReason: null, serviceUnreachable: false });
}

/**
 * What the signed-in layout does as it mounts, as far as a test needs it: the attendance and the
 * policy are read, then `controllers` (the layout's background controllers under test) mount.
 */
export async function mountSignedIn(controllers: ReactElement): Promise<void> {
  await act(() => useClockStore.getState().fetchStatus());
  await act(() => fetchInactivityPolicy());
  render(controllers);
  await act(() => vi.advanceTimersByTimeAsync(0));
}
