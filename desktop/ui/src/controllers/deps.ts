import * as desktopConfig from '../stores/desktopConfig';
import { useDesktopConfigStore } from '../stores/desktopConfig';
import { useTaskTimerStore } from '../stores/taskTimer';

// The task, configuration and synthetic-presence actions the controllers call. The tasks tab
// and desktop tracking supply them; until one is there, calling it does nothing.

type AnyFn = (...args: never[]) => unknown;

function member(state: unknown, name: string): AnyFn | undefined {
  const fn = (state as Record<string, unknown> | null)?.[name];
  return typeof fn === 'function' ? (fn as AnyFn) : undefined;
}

export async function startTimer(task: string): Promise<void> {
  const fn = member(useTaskTimerStore.getState(), 'startTimer') as ((t: string) => unknown) | undefined;
  if (fn) await fn(task);
}

export async function stopTimer(task: string): Promise<void> {
  const fn = member(useTaskTimerStore.getState(), 'stopTimer') as ((t: string) => unknown) | undefined;
  if (fn) await fn(task);
}

export async function fetchConfig(): Promise<void> {
  const fn = member(useDesktopConfigStore.getState(), 'fetchConfig') as (() => unknown) | undefined;
  if (fn) await fn();
}

/** Stops `task` when it still runs, with one more try when that fails. */
export async function stopTaskIfActive(task: string | null): Promise<void> {
  if (!task || useTaskTimerStore.getState().activeTaskId !== task) return;
  try {
    await stopTimer(task);
  } catch {
    try {
      await stopTimer(task);
    } catch {
      /* left to the task list's next read */
    }
  }
}

export interface SyntheticVerdict {
  suspected: boolean;
  reason: string | null;
  frozenSinceMs: number | null;
}

interface IntegrityStore {
  getState(): { syntheticSuspected?: boolean; reason?: string | null; frozenSinceMs?: number | null };
}

function integrityStore(): IntegrityStore | undefined {
  const s = (desktopConfig as unknown as Record<string, unknown>).useIdleIntegrityStore;
  return s && typeof (s as IntegrityStore).getState === 'function' ? (s as IntegrityStore) : undefined;
}

export function syntheticVerdict(): SyntheticVerdict {
  const s = integrityStore()?.getState();
  return {
    suspected: s?.syntheticSuspected === true,
    reason: typeof s?.reason === 'string' ? s.reason : null,
    frozenSinceMs: typeof s?.frozenSinceMs === 'number' && Number.isFinite(s.frozenSinceMs) ? s.frozenSinceMs : null,
  };
}

export function syntheticCheckEnabled(): boolean {
  const cfg = useDesktopConfigStore.getState().config as { idleIntegrity?: { enabled?: unknown } } | null;
  return cfg?.idleIntegrity?.enabled === true;
}

export function clearSuspected(): void {
  const fn = member(integrityStore()?.getState(), 'clearSuspected') as (() => void) | undefined;
  fn?.();
}

export function snoozeDetectors(untilMs: number): void {
  const fn = member(integrityStore()?.getState(), 'snooze') as ((u: number) => void) | undefined;
  fn?.(untilMs);
}
