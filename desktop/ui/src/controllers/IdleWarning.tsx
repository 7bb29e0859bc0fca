import { useEffect, useRef, useState, type ReactElement } from 'react';
import { create } from 'zustand';
import { Coffee, Phone, TriangleAlert, Users } from 'lucide-react';
import { invoke, listen, errorText, type Unlisten } from '../shell';
import { isMissingCommandError, rendererLog } from '../lib/log';
import { readLocal, removeLocal, writeLocal } from '../api/storage';
import { useClockStore, markSessionRefusedHere } from '../stores/clock';
import {
  beginClockAction,
  bringAppToFront,
  currentSession,
  endClockAction,
  IDLE_KEYS,
  readIdleState,
  readIdleTime,
  useIdleStore,
} from '../stores/idle';
import {
  closeInactivityPeriod,
  idleClockOutThreshold,
  openInactivityPeriod,
  useInactivityStore,
  wholeSeconds,
} from '../stores/inactivity';
import { useFullWindowHold } from '../stores/windowMode';
import {
  clearSuspected,
  settleAutoClockOut,
  snoozeDetectors,
  startTimer,
  syntheticCheckEnabled,
  syntheticVerdict,
} from './deps';
import { runAutoClockOut } from './autoClockOutGuard';

// Watches the native idle time while clocked in, warns with a 60-second countdown, and then
// clocks out by itself; after such a clock-out, steady activity clocks the employee in again.

export const COUNTDOWN_S = 60;
export const POLL_MS = 5_000;
export const WARNING_GRACE_MS = 120_000;
export const DISMISS_EXPIRY_MS = 600_000;
export const SYNTHETIC_SNOOZE_MS = 300_000;
export const SUPPRESS_MS = 6_000;
export const AUTO_CLOCK_IN_STREAK = 3;
export const AUTO_RESUME_WINDOW_MS = 4 * 60 * 60 * 1000;
const ACTIVE_BELOW_S = 5;
const BACK_BELOW_S = 30;
const IDLE_TEXT_MINUTES = 600 / 60;

interface PendingTaskTitleState {
  pendingTitle: string | null;
  consume(): string | null;
}

/** A title the new-task form opens with ("[Call]", "[Meeting]"), taken once. */
export const usePendingTaskTitleStore = create<PendingTaskTitleState>((set, get) => ({
  pendingTitle: null,
  consume: () => {
    const t = get().pendingTitle;
    set({ pendingTitle: null });
    return t;
  },
}));

let confirmPresenceMissing = false;

/** Holds the native watchdog for 6 s. */
export async function suppressAutoClockOut(): Promise<void> {
  try {
    await invoke('suppress_auto_clockout', { ms: SUPPRESS_MS });
  } catch {
    /* the next renewal tries again */
  }
}

export async function confirmPresence(): Promise<void> {
  if (confirmPresenceMissing) return;
  try {
    await invoke('confirm_presence');
  } catch (err) {
    if (err instanceof TypeError || isMissingCommandError(err)) confirmPresenceMissing = true;
  }
}

/** Tests begin each case as a fresh page load. */
export function resetIdleWarningModuleState(): void {
  confirmPresenceMissing = false;
  usePendingTaskTitleStore.setState({ pendingTitle: null });
}

type Mode = 'idle' | 'synthetic';

interface Controller {
  countdown: ReturnType<typeof setInterval> | null;
  ticking: boolean;
  remaining: number;
  dismissed: boolean;
  dismissedAt: number;
  closing: boolean;
  mode: Mode;
  graceEnd: number;
  holdReason: string;
  polling: boolean;
}

function replyMessageOf(err: unknown): string {
  const data = (err as { response?: { data?: { message?: unknown } } })?.response?.data;
  if (data && typeof data.message === 'string' && data.message) return data.message;
  if (err instanceof Error && err.message) return err.message;
  return errorText(err);
}

export function IdleWarning(): ReactElement | null {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const idleClockOut = useIdleStore((s) => s.idleClockOut);
  const thresholdSetting = useInactivityStore((s) => s.policy.idleClockOutSeconds);
  const [visible, setVisible] = useState(false);
  const [shown, setShown] = useState(COUNTDOWN_S);
  const [mode, setMode] = useState<Mode>('idle');
  // While the automatic clock-out runs (location fix, request, bookkeeping) the modal stays up
  // without answers: presence confirmed then would not stop the close.
  const [closing, setClosing] = useState(false);
  const c = useRef<Controller>({
    countdown: null,
    ticking: false,
    remaining: COUNTDOWN_S,
    dismissed: false,
    dismissedAt: 0,
    closing: false,
    mode: 'idle',
    graceEnd: 0,
    holdReason: '',
    polling: false,
  });
  // The handlers below are recreated each render; timers and listeners call the latest.
  const act = useRef({ check: async () => {}, tick: async () => {}, dismiss: (_p: boolean) => {}, autoClockOut: async () => {} });

  useFullWindowHold(visible, 'idle-warning');

  const stopCountdown = () => {
    if (c.current.countdown) clearInterval(c.current.countdown);
    c.current.countdown = null;
  };

  const dismiss = (withPresence: boolean) => {
    const s = c.current;
    setVisible(false);
    setShown(COUNTDOWN_S);
    s.remaining = COUNTDOWN_S;
    s.dismissed = true;
    s.dismissedAt = Date.now();
    s.closing = false;
    if (withPresence && s.mode === 'idle') void confirmPresence();
    if (s.mode === 'synthetic') snoozeDetectors(Date.now() + SYNTHETIC_SNOOZE_MS);
    else clearSuspected();
    stopCountdown();
  };

  const disarmAndDismiss = () => {
    useIdleStore.setState({ idleClockOut: false });
    dismiss(false);
  };

  const startWarning = (m: Mode, idle: number, hookState: string) => {
    const s = c.current;
    s.mode = m;
    setMode(m);
    const verdict = syntheticVerdict();
    rendererLog(
      'warn',
      `[IdleWarning] warning started: mode=${m} idle=${Math.round(idle)}s hook=${hookState} synthetic_reason=${verdict.suspected && verdict.reason ? verdict.reason : '-'}`,
    );
    void suppressAutoClockOut();
    setVisible(true);
    void bringAppToFront();
    s.remaining = COUNTDOWN_S;
    setShown(COUNTDOWN_S);
    s.dismissed = false;
    stopCountdown();
    s.countdown = setInterval(() => void act.current.tick(), 1_000);
  };

  const check = async () => {
    const s = c.current;
    if (s.countdown || s.closing) return;
    let reading;
    try {
      reading = await readIdleState();
    } catch (err) {
      console.warn('[IdleWarning] idle check failed:', err);
      return;
    }
    if (s.countdown || s.closing || !useClockStore.getState().isClockedIn) return;
    const idle = reading.idleSeconds;
    useIdleStore.getState().setIdle(idle);
    const now = Date.now();
    if (idle < ACTIVE_BELOW_S || (s.dismissed && now - s.dismissedAt > DISMISS_EXPIRY_MS)) s.dismissed = false;
    if (now < s.graceEnd) return;

    const reason = useClockStore.getState().foreignSession
      ? 'session active on another device'
      : reading.hookState === 'repairing'
        ? 'input hook repairing'
        : '';
    if (reason !== s.holdReason) {
      if (reason) rendererLog('warn', `[IdleWarning] idle warnings held: ${reason} (idle ${Math.round(idle)}s)`);
      else rendererLog('info', `[IdleWarning] idle warnings resumed (was: ${s.holdReason})`);
      s.holdReason = reason;
    }
    if (reason) return;

    const { policy, open } = useInactivityStore.getState();
    if (policy.enabled) {
      if (idle >= policy.timeoutSeconds && !open) openInactivityPeriod(idle);
      else if (open && idle < BACK_BELOW_S) closeInactivityPeriod(idle);
    }
    const idleDue = policy.idleClockOutEnabled && idle >= idleClockOutThreshold();
    const verdict = syntheticVerdict();
    const integrityOn = syntheticCheckEnabled();
    if (verdict.suspected && !integrityOn) console.info('[IdleWarning] synthetic-presence verdict ignored: the check is off');
    const syntheticDue = integrityOn && verdict.suspected;
    if ((idleDue || syntheticDue) && !s.dismissed) startWarning(idleDue ? 'idle' : 'synthetic', idle, reading.hookState);
  };

  const countDown = () => {
    const s = c.current;
    s.remaining -= 1;
    setShown(Math.max(0, s.remaining));
    if (s.remaining <= 0) {
      stopCountdown();
      void act.current.autoClockOut();
    }
  };

  const tick = async () => {
    const s = c.current;
    if (!s.countdown) return;
    // The native hold is renewed every second, also while an earlier idle read has not answered:
    // a read that stalls must not let the hold lapse under the warning.
    void suppressAutoClockOut();
    if (s.ticking) {
      countDown(); // this second goes by without a read of its own
      return;
    }
    s.ticking = true;
    try {
      try {
        const reading = await readIdleState();
        if (!s.countdown) return;
        const idle = reading.idleSeconds;
        useIdleStore.getState().setIdle(idle);
        const foreign = useClockStore.getState().foreignSession;
        if (foreign || (s.mode === 'idle' && reading.hookState === 'repairing')) {
          const why = foreign ? 'session active on another device' : `input hook ${reading.hookState}`;
          rendererLog('warn', `[IdleWarning] countdown cancelled: ${why}`);
          disarmAndDismiss();
          return;
        }
        if (s.mode === 'synthetic' && !syntheticVerdict().suspected) {
          rendererLog('info', '[IdleWarning] countdown cancelled: synthetic-presence verdict cleared');
          disarmAndDismiss();
          return;
        }
        if (s.mode === 'idle' && idle < BACK_BELOW_S) {
          rendererLog('info', `[IdleWarning] countdown cancelled: user active (idle ${Math.round(idle)}s)`);
          disarmAndDismiss();
          return;
        }
      } catch {
        /* this second goes by untested */
      }
      if (s.countdown) countDown();
    } finally {
      s.ticking = false;
    }
  };

  // The clock-out itself, with its bookkeeping; the page's guard lets one automatic clock-out run
  // at a time.
  const closeForIdle = async (m: Mode) => {
    const session = currentSession();
    beginClockAction();
    let idleSeconds: number | undefined;
    if (m === 'synthetic') {
      const since = syntheticVerdict().frozenSinceMs;
      if (since !== null) idleSeconds = Math.max(0, Math.round((Date.now() - since) / 1000));
    } else {
      try {
        idleSeconds = Math.max(0, Math.round(await readIdleTime()));
      } catch {
        idleSeconds = undefined;
      }
    }
    const idleStart = idleSeconds !== undefined && idleSeconds > 0 ? Date.now() - idleSeconds * 1000 : Date.now();
    useClockStore.setState({ workedFreezeMs: idleStart });
    rendererLog('warn', `[IdleWarning] auto clock-out: mode=${m} idleSeconds=${idleSeconds ?? '-'}`);
    let closed = false;
    try {
      closed = await useClockStore.getState().clockOut({
        source: 'idle',
        reason: m === 'synthetic' ? 'synthetic' : 'idle',
        ...(idleSeconds !== undefined ? { idleSeconds } : {}),
      });
    } catch (err) {
      console.error('[IdleWarning] auto clock-out failed:', err);
      closed = false;
    }
    try {
      await settleAutoClockOut({
        closed,
        source: 'idle',
        at: idleStart,
        labels: { head: '[IdleWarning] auto', about: '[IdleWarning]' },
        session,
      });
    } catch (err) {
      console.error('[IdleWarning] auto clock-out bookkeeping failed:', err);
    }
    useClockStore.setState({ loading: false });
    endClockAction();
  };

  const autoClockOut = async () => {
    const s = c.current;
    if (s.closing) return;
    if (!useClockStore.getState().isClockedIn) {
      dismiss(false);
      return;
    }
    s.closing = true;
    setClosing(true);
    stopCountdown();
    const ranHere = await runAutoClockOut('[IdleWarning] auto clock-out:', () => closeForIdle(s.mode));
    clearSuspected();
    s.closing = false;
    setClosing(false);
    dismiss(false);
    if (ranHere && !useClockStore.getState().foreignSession) void bringAppToFront();
  };

  act.current = { check, tick, dismiss, autoClockOut };

  // The idle check while clocked in.
  useEffect(() => {
    const s = c.current;
    if (!isClockedIn) {
      useIdleStore.getState().setIdle(0);
      if (!s.closing) {
        stopCountdown();
        setVisible(false);
        s.remaining = COUNTDOWN_S;
        setShown(COUNTDOWN_S);
        clearSuspected();
      }
      return;
    }
    useIdleStore.setState({ idleClockOut: false });
    s.graceEnd = Date.now() + WARNING_GRACE_MS;
    s.dismissed = false;
    s.holdReason = '';
    s.polling = true;
    void act.current.check();
    const poll = setInterval(() => void act.current.check(), POLL_MS);
    return () => {
      s.polling = false;
      clearInterval(poll);
    };
  }, [isClockedIn]);

  // The native watchdog's threshold follows the policy.
  useEffect(() => {
    invoke('set_idle_threshold', { seconds: wholeSeconds(idleClockOutThreshold()) }).catch(() => {});
  }, [thresholdSetting]);

  // Automatic clock-in after this app's own automatic clock-out.
  useEffect(() => {
    if (isClockedIn || !idleClockOut) return;
    if (readLocal(IDLE_KEYS.lastClockOutSource) === 'manual') {
      useIdleStore.setState({ idleClockOut: false });
      return;
    }
    let streak = 0;
    let attempting = false;
    let stopped = false;
    const poll = async () => {
      if (attempting || stopped) return;
      let idle: number;
      try {
        idle = Number(await invoke<unknown>('get_idle_time'));
      } catch (err) {
        attempting = false;
        console.warn('[AutoClockIn] idle read failed:', err);
        return;
      }
      if (stopped) return;
      if (Number.isFinite(idle) && idle < ACTIVE_BELOW_S) {
        closeInactivityPeriod(idle);
        streak += 1;
      } else {
        streak = 0;
      }
      if (streak < AUTO_CLOCK_IN_STREAK) return;
      const start = Number(readLocal(IDLE_KEYS.idleClockOutAt) ?? 0) || 0;
      const now = Date.now();
      if (start > 0 && now - start > AUTO_RESUME_WINDOW_MS) {
        rendererLog(
          'info',
          `[AutoClockIn] break of ${Math.round((now - start) / 60_000)} min exceeds the auto-resume window — manual clock-in required`,
        );
        removeLocal(IDLE_KEYS.autoStoppedTaskId);
        removeLocal(IDLE_KEYS.idleClockOutAt);
        writeLocal(IDLE_KEYS.lastClockOutSource, '');
        useIdleStore.setState({ idleClockOut: false });
        return;
      }
      attempting = true;
      const source = readLocal(IDLE_KEYS.lastClockOutSource);
      rendererLog(
        'info',
        `[AutoClockIn] sustained activity after an automatic clock-out (source=${source || '-'}) — clocking in`,
      );
      useIdleStore.setState({ idleClockOut: false });
      writeLocal(IDLE_KEYS.lastClockOutSource, '');
      c.current.graceEnd = Date.now() + WARNING_GRACE_MS;
      const task = readLocal(IDLE_KEYS.autoStoppedTaskId);
      try {
        await useClockStore.getState().clockIn();
      } catch (err) {
        rendererLog('error', `[AutoClockIn] clock-in failed: ${replyMessageOf(err)}`);
        attempting = false;
        return;
      }
      if (task) {
        try {
          await startTimer(task);
        } catch (err) {
          console.warn('[AutoClockIn] restarting the task failed:', err);
        }
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [isClockedIn, idleClockOut]);

  // Native pushes.
  useEffect(() => {
    let gone = false;
    const offs: Unlisten[] = [];
    const add = (name: string, fn: (payload: unknown) => void) =>
      listen(name, fn).then(
        (off) => (gone ? off() : offs.push(off)),
        (err: unknown) => console.warn(`[IdleWarning] cannot listen to ${name}:`, err),
      );
    void add('system://session-foreign', () => {
      rendererLog(
        'warn',
        '[IdleWarning] native: idle correction refused for this session (another device / not seen here) — refreshing status',
      );
      markSessionRefusedHere();
      void useClockStore.getState().fetchStatus();
    });
    void add('system://idle-check', (payload) => {
      const p = (payload ?? {}) as { idleSeconds?: unknown; hookState?: unknown };
      rendererLog(
        'warn',
        `[IdleWarning] native idle-check (idle=${typeof p.idleSeconds === 'number' ? p.idleSeconds : '-'}s hook=${typeof p.hookState === 'string' ? p.hookState : '-'}) — checking now`,
      );
      if (c.current.polling) void act.current.check();
    });
    void add('system://server-closed', () => {
      rendererLog('warn', '[IdleWarning] native: keep-alive found the session closed server-side — refreshing status');
      void useClockStore.getState().fetchStatus();
    });
    return () => {
      gone = true;
      offs.forEach((off) => off());
    };
  }, []);

  useEffect(() => () => stopCountdown(), []);

  if (!visible) return null;

  const answer = (title: string | null) => {
    if (c.current.closing) return;
    if (title) usePendingTaskTitleStore.setState({ pendingTitle: title });
    act.current.dismiss(true);
  };

  return (
    <div className="fixed inset-0 z-[1000] flex items-center justify-center bg-black/50 p-4 backdrop-blur-sm" role="alertdialog" aria-modal="true">
      <div className="w-full max-w-sm rounded-2xl bg-white p-6 text-center shadow-xl">
        <div className="mx-auto mb-3 flex h-12 w-12 items-center justify-center rounded-full bg-amber-100">
          <TriangleAlert className="h-6 w-6 text-amber-600" aria-hidden="true" />
        </div>
        <h2 className="text-lg font-semibold text-gray-900">Are you still there?</h2>
        <p className="mt-2 text-sm text-gray-600">
          {mode === 'synthetic'
            ? "We couldn't confirm genuine activity at this device. You'll be automatically clocked out in:"
            : `No system activity detected for ${IDLE_TEXT_MINUTES} minutes. You'll be automatically clocked out in:`}
        </p>
        <div className="mt-4">
          <span className="text-5xl font-bold tabular-nums text-gray-900" data-testid="idle-countdown">
            {shown}
          </span>
          <span className="ml-2 text-sm text-gray-500">seconds</span>
        </div>
        <div className="mt-3 h-2 w-full overflow-hidden rounded-full bg-gray-200">
          <div
            className="h-full bg-amber-500 transition-[width] duration-1000 ease-linear"
            style={{ width: `${(shown / COUNTDOWN_S) * 100}%` }}
          />
        </div>
        <p className="mt-4 text-xs font-medium text-gray-500">I was away because...</p>
        <div className="mt-2 grid grid-cols-3 gap-2">
          <button type="button" disabled={closing} className="flex flex-col items-center gap-1 rounded-lg border border-gray-200 p-2 text-xs hover:bg-gray-50 disabled:opacity-50" onClick={() => void act.current.autoClockOut()}>
            <Coffee className="h-4 w-4" aria-hidden="true" />
            On Break
          </button>
          <button type="button" disabled={closing} className="flex flex-col items-center gap-1 rounded-lg border border-gray-200 p-2 text-xs hover:bg-gray-50 disabled:opacity-50" onClick={() => answer('[Call]')}>
            <Phone className="h-4 w-4" aria-hidden="true" />
            On a Call
          </button>
          <button type="button" disabled={closing} className="flex flex-col items-center gap-1 rounded-lg border border-gray-200 p-2 text-xs hover:bg-gray-50 disabled:opacity-50" onClick={() => answer('[Meeting]')}>
            <Users className="h-4 w-4" aria-hidden="true" />
            In Meeting
          </button>
        </div>
        <button type="button" disabled={closing} className="mt-3 w-full rounded-lg bg-indigo-600 py-2.5 text-sm font-semibold text-white hover:bg-indigo-700 disabled:opacity-50" onClick={() => answer(null)}>
          I&apos;m Here
        </button>
      </div>
    </div>
  );
}
