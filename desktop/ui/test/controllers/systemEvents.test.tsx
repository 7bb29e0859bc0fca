import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { resetSystemEventsState, SystemEvents } from '../../src/controllers/SystemEvents';
import { useClockStore } from '../../src/stores/clock';
import { useIdleStore } from '../../src/stores/idle';
import { useTaskTimerStore } from '../../src/stores/taskTimer';
import { useAuthStore } from '../../src/stores/auth';
import { MiniBar } from '../../src/app/MiniBar';
import { resetTaskTimerModuleState } from '../../src/stores/taskTimer';
import { apiPath, ok, serve, signedIn } from '../helpers';
import { OneTimerService, oneTimerService } from '../timerService';
import type { FakeHttpReply } from '../../src/shell/fake';

const OPEN = '2025-03-04T09:00:00.000Z';
const MIN = 60_000;
let idle = 0;
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const emit = async (name: string, payload: unknown = null) => {
  act(() => fake.emit(name, payload));
  await advance(0);
};
/** The machine sleeps: the wall clock runs on, the page's timers and monotonic clock stand still. */
const sleep = (ms: number) => act(() => vi.setSystemTime(Date.now() + ms));
const logs = () => fake.callsOf('append_log').map((a) => String(a.message).replace('[renderer] ', ''));
const clockOuts = () => fake.requests.filter((r) => apiPath(r) === '/attendance/me/clock-out').map((r) => r.bodyJson() as Record<string, unknown>);

const ATTENDANCE = {
  'POST /attendance/me/clock-out': ok({ total_hours: 1 }),
  'GET /attendance/me/today': ok({ clock_in: OPEN, clock_out: '2025-03-04T11:00:00.000Z', session_clock_in: null, sessions: [{ clock_in: OPEN, clock_out: '2025-03-04T11:00:00.000Z', close_reason: 'idle' }], total_hours: 1 }),
  'GET /attendance/shift': ok({ start_time: '09:00', end_time: '18:00', break_minutes: 60, is_off: false }),
  'GET /attendance/me/logs': ok({ logs: [], shift_schedule: [], holidays: [] }),
};

function clockIn(at = OPEN) {
  act(() => useClockStore.setState({ isClockedIn: true, clockInTime: at, clockInMs: Date.now() }));
}

/** Mounted and clocked in for `minutes` (seen by this app since its start). */
async function mountedInSession(minutes = 60) {
  signedIn();
  render(<SystemEvents />);
  clockIn();
  await advance(minutes * MIN);
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-03-04T09:00:00.000Z') });
  resetSystemEventsState();
  idle = 0;
  fake.on('get_idle_time', () => idle);
  useTaskTimerStore.setState({ activeTaskId: null });
  fake.http(serve(ATTENDANCE));
});

describe('screen lock', () => {
  it.each([
    { name: 'a 9-minute lock then an unlock', minutes: 9, unlock: true, out: null },
    { name: 'a 10-minute lock, counted from the last input', minutes: 10, unlock: false, out: 630 },
  ])('$name', async ({ minutes, unlock, out }) => {
    await mountedInSession();
    idle = 30;
    await emit('system://locked');
    await advance(minutes * MIN - 1);
    if (unlock) await emit('system://unlocked');
    await advance(MIN);
    if (out === null) {
      expect(clockOuts()).toEqual([]);
      expect(logs()).toContain('[SystemEvents] unlocked within grace — pending lock clock-out cancelled');
    } else {
      expect(clockOuts()).toEqual([{ idleSeconds: out, reason: 'lock' }]);
      expect(useClockStore.getState().isClockedIn).toBe(false);
      expect(useIdleStore.getState().idleClockOut).toBe(true);
      expect(localStorage.getItem('last_clock_out_source')).toBe('lock');
    }
  });

  it('a lock in the first minute of a session backdates to the session start as this app saw it', async () => {
    await mountedInSession(0);
    await advance(20_000);
    idle = 3_000;
    await emit('system://locked');
    await advance(10 * MIN);
    expect(clockOuts()).toEqual([{ idleSeconds: 620, reason: 'lock' }]);
  });

  it('a lock whose timer fires in a later session makes no clock-out', async () => {
    await mountedInSession();
    await emit('system://locked');
    act(() => useClockStore.setState({ isClockedIn: false }));
    await advance(MIN);
    clockIn('2025-03-04T10:01:00.000Z');
    await advance(10 * MIN);
    expect(clockOuts()).toEqual([]);
    expect(logs()).toContain('[SystemEvents] lock exceeded grace, but a different session started meanwhile — no clock-out');
  });

  it('a lock clock-out answered after sign-out arms nothing for the next session', async () => {
    let answer: (() => void) | null = null;
    let calls = 0;
    fake.http(serve({
      'POST /attendance/me/clock-out': () => (calls++ === 0
        ? new Promise<FakeHttpReply>((resolve) => { answer = () => resolve(ok({ total_hours: 7 })); })
        : ok({ total_hours: 1 })),
    }));
    await mountedInSession();
    useTaskTimerStore.setState({ activeTaskId: 't4', activeTimerStart: Date.now() });
    await emit('system://locked');
    await advance(10 * MIN);
    expect(clockOuts()).toHaveLength(1);
    await act(() => useAuthStore.getState().logout());
    await act(async () => answer?.());
    await advance(0);
    expect(useIdleStore.getState().idleClockOut).toBe(false);
    expect(localStorage.getItem('auto_stopped_task_id')).toBeNull();
    expect(localStorage.getItem('last_clock_out_source')).toBe('');
    expect(useClockStore.getState().todayHours).toBe(0);
  });

  it("never clocks out another device's session", async () => {
    await mountedInSession();
    useClockStore.setState({ foreignSession: true });
    await emit('system://locked');
    await advance(11 * MIN);
    await emit('system://suspending');
    sleep(30 * MIN);
    await emit('system://resumed');
    expect(clockOuts()).toEqual([]);
    expect(logs()).toContain('[SystemEvents] lock: session is active on another device — no clock-out from this computer');
  });
});

describe('sleep', () => {
  it.each([
    { name: 'a 5-minute sleep continues the session', away: 5, out: null },
    { name: 'a 30-minute sleep clocks out as of the last activity before it', away: 30, out: 30 * 60 + 20 },
  ])('$name', async ({ away, out }) => {
    await mountedInSession();
    useClockStore.setState({ workedFreezeMs: Date.now() });
    act(() => useIdleStore.getState().setIdle(20));
    await advance(1_000);
    idle = 1;
    await emit('system://suspending');
    idle = 21;
    sleep(away * MIN);
    idle = 0;
    await emit('system://resumed');
    if (out === null) {
      expect(clockOuts()).toEqual([]);
      expect(useClockStore.getState().workedFreezeMs).toBeNull();
    } else {
      // the idle read at the suspend refines the sample: last input 1 s before it
      expect(clockOuts()).toEqual([{ idleSeconds: away * 60 + 1, reason: 'suspend' }]);
      expect(logs().some((l) => l.startsWith('[SystemEvents] suspending — deferring to resume; pre-sleep activity captured (active 21s ago)'))).toBe(true);
    }
    // a late tick of the same wake makes no second clock-out
    await advance(30_000);
    expect(clockOuts().length).toBe(out === null ? 0 : 1);
  });

  it.each([
    { name: 'is tried again once the service answers', retryReaches: true, clockedIn: false },
    { name: 'is tried again only once', retryReaches: false, clockedIn: true },
  ])('a sleep clock-out that cannot reach the service $name', async ({ retryReaches, clockedIn }) => {
    await mountedInSession();
    act(() => useIdleStore.getState().setIdle(20));
    await advance(1_000);
    idle = 1;
    await emit('system://suspending');
    sleep(30 * MIN);
    idle = 0;
    let online = false;
    const service = serve({
      'POST /attendance/me/clock-out': ok({ total_hours: 1 }),
      'GET /attendance/me/today': ok({ clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }], total_hours: 1 }),
    });
    const sentAt: number[] = [];
    fake.http(async (req) => {
      if (apiPath(req) === '/attendance/me/clock-out') sentAt.push(Date.now());
      if (!online) throw 'Could not connect to server';
      if (!retryReaches && apiPath(req) === '/attendance/me/clock-out') throw 'Could not connect to server';
      return service(req);
    });
    await emit('system://resumed');
    expect(clockOuts()).toEqual([{ idleSeconds: 30 * 60 + 1, reason: 'suspend' }]);
    // the late tick of the same wake meets the same dead network
    await advance(30_000);
    const atWake = clockOuts().length;
    await advance(60_000);
    expect(clockOuts()).toHaveLength(atWake);
    expect(useClockStore.getState().isClockedIn).toBe(true);

    online = true;
    await advance(30_000);
    expect(clockOuts()).toHaveLength(atWake + 1);
    // the same backdated close: counted back to the same moment before the sleep
    const closesAt = clockOuts().map((b, i) => sentAt[i] - Number(b.idleSeconds) * 1000);
    expect(clockOuts().at(-1)?.reason).toBe('suspend');
    expect(Math.abs((closesAt.at(-1) as number) - closesAt[0])).toBeLessThanOrEqual(1_000);
    await advance(10 * MIN);
    expect(clockOuts()).toHaveLength(atWake + 1);
    expect(useClockStore.getState().isClockedIn).toBe(clockedIn);
    expect(useIdleStore.getState().idleClockOut).toBe(!clockedIn);
  });

  it('a sleep without a suspend event is found by the first late tick', async () => {
    await mountedInSession();
    act(() => useIdleStore.getState().setIdle(10));
    await advance(5_000);
    sleep(40 * MIN);
    idle = 40 * 60;
    await advance(30_000);
    expect(clockOuts()).toHaveLength(1);
    expect(clockOuts()[0].reason).toBe('suspend');
    expect(Number(clockOuts()[0].idleSeconds)).toBeGreaterThanOrEqual(40 * 60);
  });

  it.each([
    { name: 'confirmed by the system idle time', idleNow: 900, out: true },
    { name: 'a throttled window with the user active', idleNow: 0, out: false },
  ])('a late tick without a sample: $name', async ({ idleNow, out }) => {
    await mountedInSession(1);
    sleep(20 * MIN);
    idle = idleNow;
    await advance(30_000);
    expect(clockOuts().length).toBe(out ? 1 : 0);
    expect(logs().includes('[SystemEvents] late tick (gap 1200s) confirmed by system idle — clock out')).toBe(out);
  });
});

describe('the running task of a lock clock-out', () => {
  // The clock-out's reply is held back while the employee acts on the timer; the close stops
  // what runs when the service answers and hands the automatic clock-in only what it stopped.
  it.each([
    { name: 'nothing pressed', press: () => {}, remembered: '11' },
    { name: "the bar's Stop", press: () => void fireEvent.click(screen.getByRole('button', { name: 'Stop' })), remembered: null },
    { name: "the bar's Complete", press: () => void fireEvent.click(screen.getByRole('button', { name: 'Complete' })), remembered: null },
    { name: "another card's Start", press: () => void useTaskTimerStore.getState().startTimer('12').catch(() => {}), remembered: '12' },
  ])('during the close: $name', async ({ press, remembered }) => {
    resetTaskTimerModuleState();
    signedIn();
    const service = oneTimerService('11', [{ id: '11', title: 'Payroll export' }, { id: '12', title: 'Fix login' }], ATTENDANCE);
    render(<><SystemEvents /><MiniBar onExpand={() => {}} /></>);
    clockIn();
    await advance(60 * MIN);
    await act(() => useTaskTimerStore.getState().fetchActiveTimer());
    service.hold('POST /attendance/me/clock-out');
    await emit('system://locked');
    await advance(10 * MIN);
    expect(service.held()).toEqual(['POST /attendance/me/clock-out']);
    act(press);
    await advance(0);
    service.release('POST /attendance/me/clock-out');
    await advance(0);
    await advance(0);
    expect(useClockStore.getState().isClockedIn).toBe(false);
    expect(service.running).toBeNull();
    expect(useTaskTimerStore.getState().activeTaskId).toBeNull();
    expect(fake.callsOf('set_active_task').at(-1)).toEqual({ taskId: null });
    expect(localStorage.getItem('auto_stopped_task_id')).toBe(remembered);
    expect(useIdleStore.getState().idleClockOut).toBe(true);
  });
});

describe('a Start whose reply a sleep swallowed', () => {
  // The Start reached the service, which started the timer; its reply was lost as the machine
  // went to sleep, so the store shows no timer running.
  const wakeClockOut = async () => {
    idle = 1;
    await emit('system://suspending');
    sleep(30 * MIN);
    idle = 0;
    await emit('system://resumed');
  };
  // The native guard stops only the task named to it: none, as the store showed none.
  const nativeClockOut = () => emit('system://native-clocked-out', { clockedOutAt: new Date().toISOString(), stoppedTaskId: null });
  it.each([
    { name: 'a fresh Start, the clock-out after the wake', running: null, close: wakeClockOut, sent: 1 },
    { name: 'a Start that first stopped another task, the clock-out after the wake', running: '11', close: wakeClockOut, sent: 1 },
    { name: "a fresh Start, the native guard's clock-out", running: null, close: nativeClockOut, sent: 0 },
  ])('$name stops what runs on the service', async ({ running, close, sent }) => {
    resetTaskTimerModuleState();
    signedIn();
    const service = new OneTimerService(running, [{ id: '11', title: 'Payroll export' }, { id: '12', title: 'Fix login' }], ATTENDANCE);
    let lose = true;
    fake.http(async (req) => {
      const reply = await service.handler(req);
      if (lose && req.method === 'POST' && apiPath(req) === '/tasks/12/time-entries/start') {
        lose = false;
        throw 'Could not connect to server';
      }
      return reply;
    });
    render(<SystemEvents />);
    clockIn();
    await advance(60 * MIN);
    await act(() => useTaskTimerStore.getState().fetchActiveTimer());
    act(() => useIdleStore.getState().setIdle(20));
    await advance(1_000);
    await act(() => useTaskTimerStore.getState().startTimer('12').catch(() => {}));
    expect(service.running).toBe('12');
    expect(useTaskTimerStore.getState().activeTaskId).toBeNull();

    await close();
    await advance(0);
    expect(clockOuts()).toHaveLength(sent);
    expect(useClockStore.getState().isClockedIn).toBe(false);
    expect(service.running).toBeNull();
    if (sent) expect(localStorage.getItem('auto_stopped_task_id')).toBe('12'); // resumed at the automatic clock-in
  });
});

describe('native clock-out', () => {
  it('adopts the close without a request, arms the automatic clock-in and re-reads the status', async () => {
    await mountedInSession();
    useTaskTimerStore.setState({ activeTaskId: 'project:7', activeTimerStart: Date.now() });
    await emit('system://native-clocked-out', { clockedOutAt: '2025-03-04T09:50:00.000Z', stoppedTaskId: 'project:7' });
    expect(clockOuts()).toEqual([]);
    expect(useTaskTimerStore.getState()).toMatchObject({ activeTaskId: null, activeTimerStart: null });
    expect(fake.callsOf('set_active_task').at(-1)).toEqual({ taskId: null });
    expect(useClockStore.getState()).toMatchObject({ isClockedIn: false, workedFreezeMs: Date.parse('2025-03-04T09:50:00.000Z') });
    expect(localStorage.getItem('auto_stopped_task_id')).toBe('project:7');
    expect(localStorage.getItem('idle_clock_out_at')).toBe(String(Date.parse('2025-03-04T09:50:00.000Z')));
    expect(useIdleStore.getState().idleClockOut).toBe(true);
    expect(fake.requests.some((r) => apiPath(r) === '/attendance/me/today')).toBe(true);
    expect(fake.callsOf('bring_to_front').length).toBeGreaterThan(0);
  });
});
