import { rendererLog } from '../lib/log';
import { removeLocal, writeLocal } from '../api/storage';
import { takeAlreadyClosedReason, useClockStore } from '../stores/clock';
import { useIdleIntegrityStore, useDesktopConfigStore } from '../stores/desktopConfig';
import { currentSession, IDLE_KEYS, markAutoClockOut, useIdleStore } from '../stores/idle';
import { useTaskTimerStore } from '../stores/taskTimer';

// The task, configuration and synthetic-presence steps the controllers share.

/**
 * Stops whatever timer runs once the timer actions pressed before have ended, with one more try
 * when that fails. The key of the task this stopped, or null (nothing ran, or the stop failed).
 */
async function stopRunningTask(): Promise<string | null> {
  const stop = () => useTaskTimerStore.getState().stopRunningTimer();
  try {
    return await stop();
  } catch {
    try {
      return await stop();
    } catch {
      return null; /* left to the task list's next read */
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
 * The bookkeeping after an automatic clock-out of this app, once the service has answered: stop
 * the timer that runs then and, when this app's request (or the stale keep-alive sweep) closed
 * the session, remember the task this stopped for the automatic clock-in and arm it; leave
 * everything running when the session is still open. A task the employee stopped or completed
 * during the close is not restarted, and one started during it does not run while clocked out.
 */
export async function settleAutoClockOut(o: {
  closed: boolean;
  source: string;
  at: number;
  labels: AutoCloseLabels;
  /** The signed-in session the clock-out began in (`currentSession`). */
  session: number;
}): Promise<void> {
  const { closed, source, at, labels, session } = o;
  // After a sign-out the bookkeeping belongs to nobody: it would arm the next user's clock-in.
  const ended = () => currentSession() !== session;
  if (ended()) return;
  const reason = takeAlreadyClosedReason();
  if (useClockStore.getState().isClockedIn) {
    useClockStore.setState({ workedFreezeMs: null });
    rendererLog(
      'warn',
      `${labels.head} clock-out did not close the session (closed=${closed}) — task left running, auto clock-in NOT armed`,
    );
    return;
  }
  const task = await stopRunningTask();
  if (ended()) return;
  const t = task ?? '-';
  const remember = () => {
    if (task) writeLocal(IDLE_KEYS.autoStoppedTaskId, task);
    else removeLocal(IDLE_KEYS.autoStoppedTaskId);
  };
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
