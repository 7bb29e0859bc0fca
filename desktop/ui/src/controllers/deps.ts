import { useIdleIntegrityStore, useDesktopConfigStore } from '../stores/desktopConfig';
import { useTaskTimerStore } from '../stores/taskTimer';

// The task, configuration and synthetic-presence steps the controllers share.

/** Stops `task` when it still runs, with one more try when that fails. */
export async function stopTaskIfActive(task: string | null): Promise<void> {
  if (!task || useTaskTimerStore.getState().activeTaskId !== task) return;
  const stop = () => useTaskTimerStore.getState().stopTimer(task);
  try {
    await stop();
  } catch {
    try {
      await stop();
    } catch {
      /* left to the task list's next read */
    }
  }
}

export function fetchConfig(): Promise<void> {
  return useDesktopConfigStore.getState().fetchConfig();
}

export function startTimer(task: string): Promise<void> {
  return useTaskTimerStore.getState().startTimer(task);
}

export interface SyntheticVerdict {
  suspected: boolean;
  reason: string | null;
  frozenSinceMs: number | null;
}

export function syntheticVerdict(): SyntheticVerdict {
  const s = useIdleIntegrityStore.getState();
  return { suspected: s.syntheticSuspected, reason: s.reason, frozenSinceMs: s.frozenSinceMs };
}

export function syntheticCheckEnabled(): boolean {
  return useDesktopConfigStore.getState().config.idleIntegrity.enabled;
}

export function clearSuspected(): void {
  useIdleIntegrityStore.getState().clearSuspected();
}

export function snoozeDetectors(untilMs: number): void {
  useIdleIntegrityStore.getState().snooze(untilMs);
}
