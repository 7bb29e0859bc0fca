import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { IdleWarning, resetIdleWarningModuleState, usePendingTaskTitleStore } from '../../src/controllers/IdleWarning';
import { useClockStore } from '../../src/stores/clock';
import { markAutoClockOut, useIdleStore } from '../../src/stores/idle';
import { useTaskTimerStore } from '../../src/stores/taskTimer';
import { useAuthStore } from '../../src/stores/auth';
import { useWindowModeStore } from '../../src/stores/windowMode';
import { DEFAULT_POLICY, useInactivityStore } from '../../src/stores/inactivity';
import { defaultDesktopConfig, useDesktopConfigStore, useIdleIntegrityStore } from '../../src/stores/desktopConfig';
import { apiPath, fail, ok, serve, signedIn, type Route } from '../helpers';
import type { FakeHttpReply } from '../../src/shell/fake';

const OPEN = '2025-03-04T09:00:00.000Z';
let idle = 0;
let hook = 'healthy';
const stopRunningTimer = vi.fn(async () => {
  const running = useTaskTimerStore.getState().activeTaskId;
  useTaskTimerStore.setState({ activeTaskId: null, activeTimerStart: null });
  return running;
});
const startTimer = vi.fn(async (_id: string) => {});
const realTaskActions = { stopRunningTimer: useTaskTimerStore.getState().stopRunningTimer, startTimer: useTaskTimerStore.getState().startTimer };

function closedToday(reason: string) {
  return ok({
    clock_in: OPEN, clock_out: '2025-03-04T10:00:00.000Z', session_clock_in: null,
    sessions: [{ clock_in: OPEN, clock_out: '2025-03-04T10:00:00.000Z', close_reason: reason }], total_hours: 1,
  });
}

function service(routes: Record<string, Route | FakeHttpReply>) {
  fake.http(serve({
    'GET /attendance/shift': ok({ start_time: '09:00', end_time: '18:00', break_minutes: 60, is_off: false }),
    'GET /attendance/me/logs': ok({ logs: [], shift_schedule: [], holidays: [] }),
    'GET /attendance/me/today': closedToday('manual'),
    ...routes,
  }));
}

const logs = () => fake.callsOf('append_log').map((a) => String(a.message).replace('[renderer] ', ''));
const clockOutRequests = () => fake.requests.filter((r) => apiPath(r) === '/attendance/me/clock-out');
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const modal = () => screen.queryByText('Are you still there?');

function mountClockedIn(task: string | null = 't1') {
  signedIn();
  useClockStore.setState({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.now() });
  useTaskTimerStore.setState({ activeTaskId: task, activeTimerStart: task ? Date.now() : null });
  return render(<IdleWarning />);
}

/** Mounted and clocked in, idle past the threshold, the countdown showing. */
async function warningShown(task: string | null = 't1') {
  idle = 700;
  mountClockedIn(task);
  await advance(120_000);
  expect(modal()).not.toBeNull();
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
  resetIdleWarningModuleState();
  idle = 0;
  hook = 'healthy';
  stopRunningTimer.mockClear();
  startTimer.mockClear();
  useTaskTimerStore.setState({ stopRunningTimer, startTimer });
  useIdleIntegrityStore.setState({ syntheticSuspected: false, reason: null, frozenSinceMs: null, snoozeUntilMs: 0 });
  useDesktopConfigStore.setState({ config: defaultDesktopConfig() });
  fake.on('get_idle_state', () => ({ idleSeconds: idle, hookState: hook, genuineSeen: true }));
  fake.on('get_idle_time', () => idle);
  service({ 'POST /attendance/me/clock-out': ok({ total_hours: 1 }) });
});

afterEach(() => {
  useTaskTimerStore.setState(realTaskActions);
});

describe('idle warning countdown', () => {
  it('waits out the grace, renews the native hold every second and clocks out at zero', async () => {
    idle = 700;
    mountClockedIn();
    expect(fake.callsOf('set_idle_threshold')).toEqual([{ seconds: 600 }]);
    await advance(115_000);
    expect(modal()).toBeNull();
    await advance(5_000);
    expect(modal()).not.toBeNull();
    expect(useWindowModeStore.getState().locks).toContain('idle-warning');
    expect(fake.callsOf('bring_to_front').length).toBeGreaterThan(0);
    await advance(30_000);
    expect(screen.getByTestId('idle-countdown').textContent).toBe('30');
    expect(fake.callsOf('suppress_auto_clockout').length).toBeGreaterThanOrEqual(31);
    expect(fake.callsOf('suppress_auto_clockout')[0]).toEqual({ ms: 6000 });
    expect(clockOutRequests()).toHaveLength(0);

    await advance(30_000);
    expect(clockOutRequests().map((r) => r.bodyJson())).toEqual([{ idleSeconds: 700, reason: 'idle' }]);
    expect(useClockStore.getState().isClockedIn).toBe(false);
    expect(useClockStore.getState().workedFreezeMs).toBe(Date.now() - 700_000);
    expect(stopRunningTimer).toHaveBeenCalled();
    expect(localStorage.getItem('auto_stopped_task_id')).toBe('t1');
    expect(localStorage.getItem('last_clock_out_source')).toBe('idle');
    expect(useIdleStore.getState().idleClockOut).toBe(true);
    expect(modal()).toBeNull();
    expect(useWindowModeStore.getState().locks).not.toContain('idle-warning');
    expect(logs()).toContain('[IdleWarning] auto clock-out succeeded — task=t1 stopped, auto clock-in armed');
  });

  it('keeps renewing the native hold and counting down while an idle read stalls', async () => {
    await warningShown();
    await advance(2_000);
    const shown = Number(screen.getByTestId('idle-countdown').textContent);
    let answer: (() => void) | null = null;
    fake.on('get_idle_state', () => new Promise((resolve) => {
      answer = () => resolve({ idleSeconds: idle, hookState: hook, genuineSeen: true });
    }));
    const holds = fake.callsOf('suppress_auto_clockout').length;
    await advance(8_000);
    expect(fake.callsOf('suppress_auto_clockout').length - holds).toBe(8);
    expect(Number(screen.getByTestId('idle-countdown').textContent)).toBe(shown - 7); // the stalled second is still open
    fake.on('get_idle_state', () => ({ idleSeconds: idle, hookState: hook, genuineSeen: true }));
    await act(async () => answer?.());
    expect(Number(screen.getByTestId('idle-countdown').textContent)).toBe(shown - 8);
    await advance((shown - 9) * 1000);
    expect(screen.getByTestId('idle-countdown').textContent).toBe('1');
    expect(clockOutRequests()).toHaveLength(0);
    await advance(1_000);
    expect(clockOutRequests()).toHaveLength(1);
  });

  it.each([
    ['the user comes back', () => { idle = 10; }, '[IdleWarning] countdown cancelled: user active (idle 10s)'],
    ['the input hook is repairing', () => { hook = 'repairing'; }, '[IdleWarning] countdown cancelled: input hook repairing'],
    ['the session is found on another device', () => { useClockStore.setState({ foreignSession: true }); }, '[IdleWarning] countdown cancelled: session active on another device'],
  ])('cancels when %s, disarmed and without a clock-out', async (_name, change, line) => {
    await warningShown();
    useIdleStore.setState({ idleClockOut: true });
    change();
    await advance(1_000);
    expect(modal()).toBeNull();
    expect(logs()).toContain(line);
    expect(useIdleStore.getState().idleClockOut).toBe(false);
    await advance(60_000);
    expect(clockOutRequests()).toHaveLength(0);
  });

  it("follows the policy's threshold, while the text keeps its 10 minutes", async () => {
    idle = 700;
    mountClockedIn();
    act(() => useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, idleClockOutSeconds: 900 }));
    expect(fake.callsOf('set_idle_threshold').at(-1)).toEqual({ seconds: 900 });
    await advance(125_000);
    expect(modal()).toBeNull();
    idle = 900;
    await advance(5_000);
    expect(screen.getByText(/No system activity detected for 10 minutes\. You'll be automatically clocked out in:/)).toBeTruthy();
  });

  it.each([
    [900.5, 901],
    [719.4, 719],
  ])('pushes a threshold of %s s to the native watchdog as %s whole seconds', (policySeconds, pushed) => {
    mountClockedIn();
    act(() => useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, idleClockOutSeconds: policySeconds }));
    expect(fake.callsOf('set_idle_threshold').at(-1)).toEqual({ seconds: pushed });
  });

  it('holds warnings while the hook repairs, and says when they resume', async () => {
    idle = 700;
    hook = 'repairing';
    mountClockedIn();
    await advance(125_000);
    expect(modal()).toBeNull();
    expect(logs()).toContain('[IdleWarning] idle warnings held: input hook repairing (idle 700s)');
    hook = 'healthy';
    await advance(5_000);
    expect(logs()).toContain('[IdleWarning] idle warnings resumed (was: input hook repairing)');
    expect(modal()).not.toBeNull();
  });

  it('a native idle-check runs the check at once', async () => {
    mountClockedIn();
    await advance(121_000);
    idle = 700;
    act(() => fake.emit('system://idle-check', { idleSeconds: 700, hookState: 'healthy' }));
    await advance(0);
    expect(modal()).not.toBeNull();
    expect(logs()).toContain('[IdleWarning] native idle-check (idle=700s hook=healthy) — checking now');
  });
});

describe('synthetic-presence warning', () => {
  async function syntheticShown() {
    useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), idleIntegrity: { enabled: true } } });
    mountClockedIn();
    useIdleIntegrityStore.getState().setSuspected('frozen-screen', Date.now() + 30_000);
    await advance(120_000);
    expect(screen.queryByText(/We couldn't confirm genuine activity at this device/)).not.toBeNull();
  }

  it('a verdict with the check off starts nothing', async () => {
    mountClockedIn();
    useIdleIntegrityStore.getState().setSuspected('periodic-input', Date.now());
    await advance(180_000);
    expect(modal()).toBeNull();
  });

  it('clocks out with the seconds since the behaviour began and reason synthetic', async () => {
    await syntheticShown();
    await advance(60_000);
    expect(clockOutRequests().map((r) => r.bodyJson())).toEqual([{ idleSeconds: 150, reason: 'synthetic' }]);
    expect(useIdleIntegrityStore.getState().syntheticSuspected).toBe(false);
  });

  it('a dismissal snoozes the detectors for 5 minutes without confirming presence', async () => {
    await syntheticShown();
    fireEvent.click(screen.getByText("I'm Here"));
    expect(useIdleIntegrityStore.getState()).toMatchObject({ syntheticSuspected: false, snoozeUntilMs: Date.now() + 300_000 });
    expect(fake.callsOf('confirm_presence')).toHaveLength(0);
  });

  it('a verdict cleared during the countdown cancels it; a repairing hook does not', async () => {
    await syntheticShown();
    hook = 'repairing';
    await advance(3_000);
    expect(modal()).not.toBeNull();
    useIdleIntegrityStore.getState().clearSuspected();
    await advance(1_000);
    expect(modal()).toBeNull();
    expect(logs()).toContain('[IdleWarning] countdown cancelled: synthetic-presence verdict cleared');
  });
});

describe('idle warning answers', () => {
  it.each([
    ["I'm Here", null],
    ['On a Call', '[Call]'],
    ['In Meeting', '[Meeting]'],
  ])('"%s" confirms presence and keeps the warning away until idle clears or 10 min pass', async (button, title) => {
    await warningShown();
    fireEvent.click(screen.getByText(button));
    expect(modal()).toBeNull();
    expect(fake.callsOf('confirm_presence')).toHaveLength(1);
    expect(usePendingTaskTitleStore.getState().pendingTitle).toBe(title);
    await advance(595_000);
    expect(modal()).toBeNull();
    await advance(10_000);
    expect(modal()).not.toBeNull();
    expect(clockOutRequests()).toHaveLength(0);
  });

  it.each(["I'm Here", 'On a Call', 'In Meeting', 'On Break'])('"%s" cannot answer once the automatic clock-out has begun', async (button) => {
    let answerClockOut: (() => void) | null = null;
    service({
      'POST /attendance/me/clock-out': () => new Promise<FakeHttpReply>((resolve) => {
        answerClockOut = () => resolve(ok({ total_hours: 1 }));
      }),
    });
    await warningShown();
    await advance(60_000);
    expect(clockOutRequests()).toHaveLength(1);
    expect(modal()).not.toBeNull();
    expect((screen.getByText(button).closest('button') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText(button));
    expect(fake.callsOf('confirm_presence')).toHaveLength(0);
    expect(usePendingTaskTitleStore.getState().pendingTitle).toBeNull();
    expect(modal()).not.toBeNull();
    await act(async () => answerClockOut?.());
    await advance(0);
    expect(clockOutRequests()).toHaveLength(1);
    expect(useClockStore.getState().isClockedIn).toBe(false);
    expect(useIdleStore.getState().idleClockOut).toBe(true);
    expect(modal()).toBeNull();
  });

  it('"On Break" clocks out at once', async () => {
    await warningShown();
    fireEvent.click(screen.getByText('On Break'));
    await advance(0);
    expect(clockOutRequests()).toHaveLength(1);
    expect(useIdleStore.getState().idleClockOut).toBe(true);
  });

  it('a missing confirm_presence is not invoked again', async () => {
    fake.remove('confirm_presence');
    await warningShown();
    fireEvent.click(screen.getByText("I'm Here"));
    idle = 0;
    await advance(5_000);
    idle = 700;
    await advance(5_000);
    fireEvent.click(screen.getByText("I'm Here"));
    expect(fake.callsOf('confirm_presence')).toHaveLength(1);
  });
});

describe('automatic clock-out outcomes', () => {
  it.each([
    {
      name: 'the server suppresses the close',
      reply: ok(null, { suppressed: true, suppressedReason: 'meeting' }),
      today: closedToday('manual'),
      clockedIn: true, armed: false, stopped: false, kept: null,
      line: '[IdleWarning] auto clock-out did not close the session (closed=false) — task left running, auto clock-in NOT armed',
    },
    {
      name: 'the stale keep-alive sweep closed it first',
      reply: fail(400, 'NOT_CLOCKED_IN', 'Not clocked in'),
      today: closedToday('stale_keepalive'),
      clockedIn: false, armed: true, stopped: true, kept: 't1',
      line: "[IdleWarning] session was already closed by the stale keep-alive sweep — treated as this app's close (task=t1), auto clock-in armed",
    },
    {
      name: 'it was closed elsewhere',
      reply: fail(400, 'NOT_CLOCKED_IN', 'Not clocked in'),
      today: closedToday('manual'),
      clockedIn: false, armed: false, stopped: true, kept: null,
      line: '[IdleWarning] session was already closed elsewhere (close_reason=manual) — task=t1 stopped, auto clock-in NOT armed',
    },
  ])('$name', async ({ reply, today, clockedIn, armed, stopped, kept, line }) => {
    service({ 'POST /attendance/me/clock-out': reply, 'GET /attendance/me/today': today });
    localStorage.setItem('auto_stopped_task_id', 'old');
    await warningShown();
    await advance(60_000);
    expect(useClockStore.getState().isClockedIn).toBe(clockedIn);
    expect(useIdleStore.getState().idleClockOut).toBe(armed);
    expect(stopRunningTimer.mock.calls.length > 0).toBe(stopped);
    expect(localStorage.getItem('auto_stopped_task_id')).toBe(kept ?? (clockedIn ? 'old' : null));
    if (clockedIn) expect(useClockStore.getState().workedFreezeMs).toBeNull();
    expect(logs()).toContain(line);
    expect(modal()).toBeNull();
  });

  it('a clock-out answered after sign-out arms nothing for the next session', async () => {
    let answerFirst: (() => void) | null = null;
    let calls = 0;
    service({
      'POST /attendance/me/clock-out': () => (calls++ === 0
        ? new Promise<FakeHttpReply>((resolve) => { answerFirst = () => resolve(ok({ total_hours: 7 })); })
        : ok({ total_hours: 1 })),
    });
    await warningShown();
    await advance(60_000);
    expect(clockOutRequests()).toHaveLength(1);
    await act(() => useAuthStore.getState().logout());
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    await act(async () => answerFirst?.());
    await advance(0);
    expect(useIdleStore.getState().idleClockOut).toBe(false);
    expect(localStorage.getItem('auto_stopped_task_id')).toBeNull();
    expect(localStorage.getItem('idle_clock_out_at')).toBeNull();
    expect(localStorage.getItem('last_clock_out_source')).toBe('');
    expect(useClockStore.getState().todayHours).toBe(0);
  });

  it('a native clock-out adopted meanwhile keeps its arming', async () => {
    service({ 'POST /attendance/me/clock-out': fail(400, 'NOT_CLOCKED_IN', 'Not clocked in'), 'GET /attendance/me/today': closedToday('idle') });
    await warningShown();
    localStorage.setItem('auto_stopped_task_id', 't1');
    await advance(59_000);
    useIdleStore.setState({ idleClockOut: true });
    await advance(1_000);
    expect(useIdleStore.getState().idleClockOut).toBe(true);
    expect(localStorage.getItem('auto_stopped_task_id')).toBe('t1');
    expect(logs()).toContain('[IdleWarning] session was already closed by another automatic close of this app — keeping its auto clock-in arming');
  });
});

describe('automatic clock-in', () => {
  function armedClockedOut(source = 'idle', at = Date.now()) {
    signedIn();
    markAutoClockOut(source, at);
    localStorage.setItem('auto_stopped_task_id', 't9');
    service({
      'POST /attendance/me/clock-in': ok({ clock_in: OPEN }),
      'GET /attendance/me/today': ok({ clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }], total_hours: 1 }),
    });
    render(<IdleWarning />);
  }
  const clockIns = () => fake.requests.filter((r) => apiPath(r) === '/attendance/me/clock-in');

  it('three active polls in a row clock in and restart the stopped task', async () => {
    armedClockedOut();
    await advance(5_000);
    idle = 20;
    await advance(5_000);
    idle = 0;
    await advance(10_000);
    expect(clockIns()).toHaveLength(0);
    await advance(5_000);
    expect(clockIns()).toHaveLength(1);
    expect(useClockStore.getState().isClockedIn).toBe(true);
    expect(startTimer).toHaveBeenCalledWith('t9');
    expect(useIdleStore.getState().idleClockOut).toBe(false);
  });

  it.each([
    ['the last clock-out was manual', 'manual', 0],
    ['the break is longer than 4 hours', 'idle', 4 * 3600_000 + 60_000],
  ])('no clock-in when %s', async (_name, source, ago) => {
    armedClockedOut(source, Date.now() - ago);
    await advance(30_000);
    expect(clockIns()).toHaveLength(0);
    expect(useIdleStore.getState().idleClockOut).toBe(false);
    if (ago) {
      expect(localStorage.getItem('auto_stopped_task_id')).toBeNull();
      expect(localStorage.getItem('idle_clock_out_at')).toBeNull();
    }
  });

  it('a failed clock-in is not repeated', async () => {
    armedClockedOut();
    service({ 'POST /attendance/me/clock-in': fail(500, 'SERVER', 'Database down') });
    await advance(60_000);
    expect(clockIns()).toHaveLength(1);
    expect(logs()).toContain('[AutoClockIn] clock-in failed: Database down');
    expect(startTimer).not.toHaveBeenCalled();
  });
});
