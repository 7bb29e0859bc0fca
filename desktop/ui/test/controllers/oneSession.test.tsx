import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { IdleWarning, resetIdleWarningModuleState } from '../../src/controllers/IdleWarning';
import { resetSystemEventsState, SystemEvents } from '../../src/controllers/SystemEvents';
import { useClockStore } from '../../src/stores/clock';
import { useIdleStore } from '../../src/stores/idle';
import { useTaskTimerStore } from '../../src/stores/taskTimer';
import { apiPath, fail, ok, serve, signedIn } from '../helpers';
import type { FakeHttpReply, FakeHttpRequest } from '../../src/shell/fake';

// The idle countdown, the lock and sleep reactions and the employee's own clock-out all close one
// attendance session. The service here keeps that session and answers every request 2 s late.

const OPEN = '2025-03-04T09:00:00.000Z';
const REPLY_MS = 2_000;
const T0 = Date.parse('2025-03-04T10:00:00.000Z');
/** The employee's last input; null while they are at the keyboard. */
let lastInput: number | null = null;
const idleNow = () => (lastInput === null ? 0 : Math.max(0, (Date.now() - lastInput) / 1000));

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const advanceTo = (at: number) => advance(at - Date.now());
const emit = (name: string, payload: unknown = null) => act(() => fake.emit(name, payload));
const logs = () => fake.callsOf('append_log').map((a) => String(a.message).replace('[renderer] ', ''));
const requestsTo = (path: string) => fake.requests.filter((r) => apiPath(r) === path);
const clockOuts = () => requestsTo('/attendance/me/clock-out').map((r) => r.bodyJson() as Record<string, unknown>);

/** The session on the service: open until a clock-out (of this page or of the native guard) arrives. */
function attendanceService() {
  const session = { open: true, closeReason: null as string | null };
  const late = (reply: FakeHttpReply) => new Promise<FakeHttpReply>((resolve) => setTimeout(() => resolve(reply), REPLY_MS));
  const close = (reason: string): boolean => {
    if (!session.open) return false;
    session.open = false;
    session.closeReason = reason;
    return true;
  };
  const today = () => (session.open
    ? ok({ clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }], total_hours: 1 })
    : ok({
      clock_in: OPEN, clock_out: '2025-03-04T10:30:00.000Z', session_clock_in: null, total_hours: 1,
      sessions: [{ clock_in: OPEN, clock_out: '2025-03-04T10:30:00.000Z', close_reason: session.closeReason }],
    }));
  fake.http(serve({
    'POST /attendance/me/clock-out': (req: FakeHttpRequest) => {
      const reason = String((req.bodyJson() as { reason?: unknown } | null)?.reason ?? 'manual');
      return late(close(reason) ? ok({ total_hours: 1 }) : fail(400, 'NOT_CLOCKED_IN', 'Not clocked in'));
    },
    'POST /attendance/me/clock-in': () => {
      session.open = true;
      return late(ok({ clock_in: OPEN }));
    },
    'GET /attendance/me/today': () => late(today()),
    'GET /attendance/shift': ok({ start_time: '09:00', end_time: '18:00', break_minutes: 60, is_off: false }),
    'GET /attendance/me/logs': ok({ logs: [], shift_schedule: [], holidays: [] }),
  }));
  return { closeByNativeGuard: () => close('native_idle') };
}

/** Both controllers mounted as the signed-in layout mounts them, clocked in since T0. */
function mountClockedIn() {
  signedIn();
  useClockStore.setState({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.now() });
  render(<><IdleWarning /><SystemEvents /></>);
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  resetIdleWarningModuleState();
  resetSystemEventsState();
  lastInput = null;
  fake.on('get_idle_state', () => ({ idleSeconds: idleNow(), hookState: 'healthy', genuineSeen: true }));
  fake.on('get_idle_time', () => idleNow());
  useTaskTimerStore.setState({ activeTaskId: null, activeTimerStart: null });
});

describe('the idle countdown and the lock grace ending together', () => {
  // The idle check runs every 5 s from the mount; the employee's last input falls 2.5 s before the
  // poll at 20 minutes, so the poll at 30 minutes starts the warning and its countdown ends 60 s
  // later. The screen locks about a minute after the last input, timed so that its 10-minute grace
  // ends `lockAfterCountdownMs` after the countdown.
  const WARNING_AT = T0 + 30 * 60_000;
  const COUNTDOWN_END = WARNING_AT + 60_000;

  it.each([
    { name: 'the lock grace ends 1.5 s before the countdown', lockAfterCountdownMs: -1_500, first: 'lock' },
    { name: 'the lock grace ends 0.5 s before the countdown', lockAfterCountdownMs: -500, first: 'lock' },
    { name: 'the countdown ends 0.5 s before the lock grace', lockAfterCountdownMs: 500, first: 'idle' },
    { name: 'the countdown ends 1.5 s before the lock grace', lockAfterCountdownMs: 1_500, first: 'idle' },
  ])('$name: one clock-out, and no notice of a close made elsewhere', async ({ lockAfterCountdownMs, first }) => {
    attendanceService();
    mountClockedIn();
    await advanceTo(T0 + 20 * 60_000 - 2_500);
    lastInput = Date.now();
    await advanceTo(COUNTDOWN_END + lockAfterCountdownMs - 600_000);
    emit('system://locked');
    await advanceTo(WARNING_AT + 100);
    expect(screen.queryByText('Are you still there?')).not.toBeNull();
    await advanceTo(Math.max(COUNTDOWN_END, COUNTDOWN_END + lockAfterCountdownMs) + 3 * REPLY_MS);

    expect(clockOuts()).toHaveLength(1);
    expect(clockOuts()[0].reason).toBe(first);
    expect(useClockStore.getState()).toMatchObject({ isClockedIn: false, serverClosedNotice: null });
    expect(useIdleStore.getState().idleClockOut).toBe(true);
    expect(localStorage.getItem('last_clock_out_source')).toBe(first);
    expect(logs().filter((l) => /not clocked in|closed elsewhere|closed outside this app/.test(l))).toEqual([]);
    expect(screen.queryByText('Are you still there?')).toBeNull();
  });
});

describe("a manual clock-out that meets the native guard's close", () => {
  it.each([
    { name: "the guard's event while the employee's request is on its way", eventAfterMs: 500 },
    { name: "the guard's event after the employee's request was answered", eventAfterMs: 3 * REPLY_MS },
  ])('$name leaves the automatic clock-in disarmed and the last clock-out source manual', async ({ eventAfterMs }) => {
    const service = attendanceService();
    mountClockedIn();
    await advance(60_000);
    // The guard's close lands first at the service; its event reaches the page at some point
    // around the employee's own clock-out.
    service.closeByNativeGuard();
    const manual = useClockStore.getState().clockOut({ source: 'manual' });
    await advance(eventAfterMs);
    emit('system://native-clocked-out', { clockedOutAt: new Date().toISOString(), stoppedTaskId: null });
    await advance(3 * REPLY_MS);
    await expect(manual).resolves.toBe(false);
    expect(clockOuts()).toHaveLength(1);

    // The employee goes on working at the computer, clocked out.
    await advance(30_000);
    expect(requestsTo('/attendance/me/clock-in')).toHaveLength(0);
    expect(useClockStore.getState().isClockedIn).toBe(false);
    expect(useIdleStore.getState().idleClockOut).toBe(false);
    expect(localStorage.getItem('last_clock_out_source')).toBe('manual');
  });
});
