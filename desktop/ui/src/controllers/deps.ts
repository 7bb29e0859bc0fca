import { rendererLog } from '../lib/log';
import { removeLocal, writeLocal } from '../api/storage';
import { takeAlreadyClosedReason, useClockStore } from '../stores/clock';
import { useIdleIntegrityStore, useDesktopConfigStore } from '../stores/desktopConfig';
import { currentSession, IDLE_KEYS, markAutoClockOut, useIdleStore } from '../stores/idle';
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

export interface AutoCloseLabels {
  /** Names the close in the lines about its own result: "[IdleWarning] auto", "[SystemEvents] lock". */
  head: string;
  /** Opens the lines about a session found already closed: "[IdleWarning]", "[SystemEvents] lock:". */
  about: string;
}

/**
 * The bookkeeping after an automatic clock-out of this app: stop and remember the task and arm
 * the automatic clock-in when this app's request (or the stale keep-alive sweep) closed the
 * session; leave everything running when the session is still open.
 */
export async function settleAutoClockOut(o: {
  closed: boolean;
  task: string | null;
  source: string;
  at: number;
  labels: AutoCloseLabels;
  /** The signed-in session the clock-out began in (`currentSession`). */
  session: number;
}): Promise<void> {
  const { closed, task, source, at, labels, session } = o;
  // After a sign-out the bookkeeping belongs to nobody: it would arm the next user's clock-in.
  const ended = () => currentSession() !== session;
  if (ended()) return;
  const reason = takeAlreadyClosedReason();
  const t = task ?? '-';
  const remember = () => {
    if (task) writeLocal(IDLE_KEYS.autoStoppedTaskId, task);
    else removeLocal(IDLE_KEYS.autoStoppedTaskId);
  };
  if (useClockStore.getState().isClockedIn) {
    useClockStore.setState({ workedFreezeMs: null });
    rendererLog(
      'warn',
      `${labels.head} clock-out did not close the session (closed=${closed}) — task left running, auto clock-in NOT armed`,
    );
    return;
  }
  await stopTaskIfActive(task);
  if (ended()) return;
  if (closed) {
    remember();
    markAutoClockOut(source, at);
    rendererLog('info', `${labels.head} clock-out succeeded — task=${t} stopped, auto clock-in armed`);
  } else if (reason === 'stale_keepalive') {
    remember();
    markAutoClockOut(source, at);
    rendererLog(
      'info',
      `${labels.about} session was already closed by the stale keep-alive sweep — treated as this app's close (task=${t}), auto clock-in armed`,
    );
  } else if (useIdleStore.getState().idleClockOut) {
    rendererLog(
      'info',
      `${labels.about} session was already closed by another automatic close of this app — keeping its auto clock-in arming`,
    );
  } else {
    removeLocal(IDLE_KEYS.autoStoppedTaskId);
    rendererLog(
      'warn',
      `${labels.about} session was already closed elsewhere (close_reason=${reason ?? 'null'}) — task=${t} stopped, auto clock-in NOT armed`,
    );
  }
}
