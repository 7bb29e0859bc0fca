import { describe, expect, it, vi } from 'vitest';
import { useClockStore, markSessionRefusedHere, takeAlreadyClosedReason, liveSessionSeconds } from '../src/stores/clock';
import { useIdleStore, clockActionInFlight } from '../src/stores/idle';
import { useUpdateRequiredStore } from '../src/stores/gates';
import { DEFAULT_POLICY, useInactivityStore } from '../src/stores/inactivity';
import { apiPath, deferred, fail, flush, ok, serve, signedIn, type Route } from './helpers';

const clock = () => useClockStore.getState();
const statusPushes = () => fake.callsOf('set_clock_status').map((a) => a.clocked);
const OPEN = '2025-03-04T09:00:00.000Z';

function openToday(extra: Record<string, unknown> = {}) {
  return ok({ clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }], total_hours: 1.5, ...extra });
}

function closedToday(reason = 'manual') {
  return ok({
    clock_in: OPEN, clock_out: '2025-03-04T10:00:00.000Z', session_clock_in: null,
    sessions: [{ clock_in: OPEN, clock_out: '2025-03-04T10:00:00.000Z', close_reason: reason }], total_hours: 1,
  });
}

function service(routes: Record<string, Route | ReturnType<typeof ok>>) {
  fake.http(serve({
    'GET /attendance/shift': ok({ start_time: '09:00', end_time: '18:00', break_minutes: 60, is_off: false }),
    'GET /attendance/me/logs': ok({ logs: [], shift_schedule: [], holidays: [] }),
    ...routes,
  }));
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

describe('status read', () => {
  it('adopts an open session and pushes it to the native side', async () => {
    signedIn();
    service({ 'GET /attendance/me/today': openToday() });
    await clock().fetchStatus();
    expect(clock()).toMatchObject({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.parse(OPEN), todayHours: 1.5, foreignSession: false });
    expect(statusPushes()).toEqual([true]);
    expect(fake.callsOf('set_session_foreign')).toEqual([{ foreign: false }]);
    expect(fake.callsOf('set_auth_context')).toHaveLength(1);
  });

  it('a read that starts before a clock-in and returns after it changes nothing', async () => {
    signedIn();
    const todayGate = deferred();
    let reads = 0;
    service({
      'GET /attendance/me/today': async () => {
        if (++reads === 1) {
          await todayGate.promise;
          return closedToday();
        }
        return openToday();
      },
      'POST /attendance/me/clock-in': ok({ clock_in: OPEN }),
    });
    const staleRead = clock().fetchStatus();
    await settle();
    await clock().clockIn();
    todayGate.resolve();
    await staleRead;
    await settle();
    expect(clock().isClockedIn).toBe(true);
    expect(clock().serverClosedNotice).toBeNull();
  });

  it('a session closed outside this app shows the notice and disarms the automatic clock-in', async () => {
    signedIn();
    useClockStore.setState({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.parse(OPEN) });
    useIdleStore.setState({ idleClockOut: true });
    service({ 'GET /attendance/me/today': closedToday('stale_keepalive') });
    await clock().fetchStatus();
    expect(clock().isClockedIn).toBe(false);
    expect(clock().serverClosedNotice).toMatch(/^You were clocked out at .* — the app stopped reporting$/);
    expect(useIdleStore.getState().idleClockOut).toBe(false);
    expect(statusPushes()).toEqual([false]);
  });

  it('a session left open without its clock-in found counts as abandoned', async () => {
    signedIn();
    useClockStore.setState({ isClockedIn: true });
    service({ 'GET /attendance/me/today': ok({ clock_in: OPEN, clock_out: null, session_clock_in: null, sessions: [] }) });
    await clock().fetchStatus();
    expect(clock().serverClosedNotice).toBe('Your last session was never clocked out — ask HR to regularize it');
  });

  it('an unowned session is foreign only for the session that this computer refused', async () => {
    signedIn();
    service({ 'GET /attendance/me/today': openToday({ session_unowned: true }) });
    await clock().fetchStatus();
    expect(clock().foreignSession).toBe(false);
    markSessionRefusedHere();
    await clock().fetchStatus();
    expect(clock().foreignSession).toBe(true);
    const NEW = '2025-03-04T12:00:00.000Z';
    service({ 'GET /attendance/me/today': openToday({ session_unowned: true, session_clock_in: NEW }) });
    await clock().fetchStatus();
    expect(clock().foreignSession).toBe(false);
  });

  it('a failed read leaves the store as it was', async () => {
    signedIn();
    useClockStore.setState({ isClockedIn: true, clockInTime: OPEN });
    service({ 'GET /attendance/me/today': fail(500, 'SERVER_ERROR', 'down') });
    await clock().fetchStatus();
    expect(clock()).toMatchObject({ isClockedIn: true, clockInTime: OPEN, serverClosedNotice: null });
  });
});

describe('clock-in', () => {
  it('opens the session, pushes it and re-reads the status', async () => {
    signedIn();
    localStorage.setItem('auto_stopped_task_id', 't1');
    service({ 'POST /attendance/me/clock-in': ok({ clock_in: OPEN }), 'GET /attendance/me/today': openToday() });
    await clock().clockIn();
    await settle();
    expect(clock()).toMatchObject({ isClockedIn: true, loading: false, error: null, firstClockInMs: Date.parse(OPEN) });
    expect(fake.requests[0].body).toBeNull();
    expect(localStorage.getItem('auto_stopped_task_id')).toBeNull();
    expect(statusPushes()[0]).toBe(true);
    expect(clockActionInFlight()).toBe(false);
  });

  it('"Already clocked in" is adopted as the open session', async () => {
    signedIn();
    service({ 'POST /attendance/me/clock-in': fail(400, 'ALREADY_CLOCKED_IN', 'Already clocked in'), 'GET /attendance/me/today': openToday() });
    await clock().clockIn();
    await settle();
    expect(clock()).toMatchObject({ isClockedIn: true, loading: false, error: null, clockInTime: OPEN });
    expect(statusPushes()[0]).toBe(true);
    expect(clockActionInFlight()).toBe(false);
  });

  it('a request lost in transit while the server opened the session ends clocked in', async () => {
    signedIn();
    service({
      'POST /attendance/me/clock-in': () => {
        throw 'Connection reset by peer';
      },
      'GET /attendance/me/today': openToday(),
    });
    await clock().clockIn();
    expect(clock()).toMatchObject({ isClockedIn: true, loading: false, error: null });
  });

  it('a lost request without an open session fails with the offline text', async () => {
    signedIn();
    service({
      'POST /attendance/me/clock-in': () => {
        throw 'Could not connect';
      },
      'GET /attendance/me/today': ok(null),
    });
    await expect(clock().clockIn()).rejects.toBeTruthy();
    expect(clock()).toMatchObject({ isClockedIn: false, loading: false, error: "Couldn't reach the server. Check your connection and try again." });
  });

  it('a version refusal goes to the update requirement, without an error', async () => {
    signedIn();
    service({ 'POST /attendance/me/clock-in': fail(426, 'DESKTOP_UPDATE_REQUIRED', 'Update needed', { minVersion: '9.9.9', currentVersion: '1.0.26' }) });
    await expect(clock().clockIn()).rejects.toBeTruthy();
    expect(useUpdateRequiredStore.getState().required).toEqual({ minVersion: '9.9.9', currentVersion: '1.0.26', message: 'Update needed' });
    expect(clock()).toMatchObject({ loading: false, error: null, isClockedIn: false });
  });

  it('another refusal shows its message', async () => {
    signedIn();
    service({ 'POST /attendance/me/clock-in': fail(403, 'PERMISSION_DENIED', 'You do not have permission to perform this action') });
    await expect(clock().clockIn()).rejects.toBeTruthy();
    expect(clock().error).toBe('You do not have permission to perform this action');
    expect(clockActionInFlight()).toBe(false);
  });
});

describe('clock-out', () => {
  const clockedIn = () => useClockStore.setState({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.parse(OPEN) });

  it('without idle seconds, time, reason or position sends no body', async () => {
    signedIn();
    clockedIn();
    service({ 'POST /attendance/me/clock-out': ok({ total_hours: 2 }) });
    expect(await clock().clockOut()).toBe(true);
    const req = fake.requests.find((r) => apiPath(r) === '/attendance/me/clock-out')!;
    expect(req.body).toBeNull();
    expect(clock()).toMatchObject({ isClockedIn: false, todayHours: 2, loading: false });
    expect(localStorage.getItem('last_clock_out_source')).toBe('manual');
    expect(statusPushes()).toEqual([false]);
  });

  it('sends the idle details it is given', async () => {
    signedIn();
    clockedIn();
    service({ 'POST /attendance/me/clock-out': ok({}) });
    await clock().clockOut({ source: 'idle', reason: 'idle', idleSeconds: 720, clockedOutAt: '2025-03-04T10:00:00.000Z' });
    expect(fake.requests[0].bodyJson()).toEqual({ idleSeconds: 720, clockedOutAt: '2025-03-04T10:00:00.000Z', reason: 'idle' });
    expect(localStorage.getItem('last_clock_out_source')).toBe('idle');
  });

  it('a suppressed clock-out returns false and stays clocked in, without an error', async () => {
    signedIn();
    clockedIn();
    service({ 'POST /attendance/me/clock-out': ok(null, { suppressed: true, suppressedReason: 'meeting' }) });
    expect(await clock().clockOut({ source: 'idle', idleSeconds: 700 })).toBe(false);
    expect(clock()).toMatchObject({ isClockedIn: true, loading: false, error: null });
    expect(statusPushes()).toEqual([]);
    expect(fake.callsOf('append_log').map((a) => a.message)).toContain(
      '[renderer] clockOut: refused by the server (meeting) — still clocked in (source=idle reason=- idleSeconds=700)',
    );
  });

  it.each([
    ['the code', fail(409, 'SESSION_OWNED_BY_OTHER_DEVICE', 'Session is active on another device')],
    ['only the details', { status: 409, body: { success: false, code: 'CONFLICT', message: 'x', details: { reason: 'SESSION_OWNED_BY_OTHER_DEVICE' } } }],
  ])("the 409 of another device's session (named in %s) marks it foreign", async (_name, reply) => {
    signedIn();
    clockedIn();
    service({ 'POST /attendance/me/clock-out': reply, 'GET /attendance/me/today': openToday({ session_unowned: true }) });
    await expect(clock().clockOut()).rejects.toBeTruthy();
    expect(clock()).toMatchObject({ isClockedIn: true, foreignSession: true, loading: false, error: null });
    expect(fake.callsOf('set_session_foreign')).toContainEqual({ foreign: true });
  });

  it('"Not clocked in" ends clocked out with the close reason learned', async () => {
    signedIn();
    clockedIn();
    service({ 'POST /attendance/me/clock-out': fail(400, 'NOT_CLOCKED_IN', 'Not clocked in'), 'GET /attendance/me/today': closedToday('stale_keepalive') });
    expect(await clock().clockOut({ source: 'idle' })).toBe(false);
    expect(clock()).toMatchObject({ isClockedIn: false, error: null, loading: false });
    expect(clock().serverClosedNotice).toMatch(/the app stopped reporting$/);
    expect(takeAlreadyClosedReason()).toBe('stale_keepalive');
    expect(takeAlreadyClosedReason()).toBeNull();
    expect(statusPushes()).toEqual([false]);
  });

  it('"Not clocked in" then a newly opened session ends clocked in, with no notice', async () => {
    signedIn();
    clockedIn();
    const NEW = '2025-03-04T11:00:00.000Z';
    service({ 'POST /attendance/me/clock-out': fail(400, 'NOT_CLOCKED_IN', 'Not clocked in'), 'GET /attendance/me/today': openToday({ session_clock_in: NEW }) });
    expect(await clock().clockOut()).toBe(false);
    expect(clock()).toMatchObject({ isClockedIn: true, clockInTime: NEW, serverClosedNotice: null });
  });

  it('a request lost in transit that did close the session returns true', async () => {
    signedIn();
    clockedIn();
    service({
      'POST /attendance/me/clock-out': () => {
        throw 'Connection reset';
      },
      'GET /attendance/me/today': closedToday(),
    });
    expect(await clock().clockOut()).toBe(true);
    expect(clock()).toMatchObject({ isClockedIn: false, loading: false, error: null, serverClosedNotice: null });
  });

  it.each([
    ['a manual clock-out ends it at its own instant', 'manual', '2025-03-04T10:00:00.000Z'],
    ['an automatic one leaves it open for the return', 'idle', null],
  ])('with a break in progress, %s, and the service holds that', async (_name, source, endedAt) => {
    vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z'), toFake: ['Date'] });
    signedIn();
    clockedIn();
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
    const STARTED = '2025-03-04T09:40:00.000Z';
    useInactivityStore.setState({ open: { startedAt: STARTED, endedAt: null } });
    // The service keys the periods by their start; a later send of the same start replaces it.
    const held = new Map<string, string | null>();
    service({
      'POST /attendance/me/clock-out': ok({ total_hours: 1 }),
      'POST /desktop-inactivity/me/periods': (req) => {
        for (const p of (req.bodyJson() as { periods: { startedAt: string; endedAt: string | null }[] }).periods) held.set(p.startedAt, p.endedAt);
        return ok({ trackingEnabled: true });
      },
    });
    expect(await clock().clockOut({ source })).toBe(true);
    await settle();
    expect(held).toEqual(new Map([[STARTED, endedAt]]));
    expect(useInactivityStore.getState().queue).toEqual([]);
  });

  it('another failure shows the reply message and rethrows', async () => {
    signedIn();
    clockedIn();
    service({ 'POST /attendance/me/clock-out': fail(500, 'SERVER_ERROR', 'Internal error') });
    await expect(clock().clockOut()).rejects.toBeTruthy();
    expect(clock()).toMatchObject({ isClockedIn: true, error: 'Internal error', loading: false });
    expect(clockActionInFlight()).toBe(false);
  });
});

describe('live session seconds', () => {
  it.each<[number, number, number]>([
    [100, 10, 0],
    [115, 10, 125],
    [115, 20, 0],
  ])('an idle reading of %s s taken %s s ago subtracts %s s', (idle, age, subtracted) => {
    const now = 1_700_000_000_000;
    useClockStore.setState({ isClockedIn: true, clockInMs: now - 3600_000 });
    useIdleStore.setState({ idleSeconds: idle, lastCheckedAt: now - age * 1000 });
    expect(liveSessionSeconds(now)).toBe(3600 - subtracted);
  });

  it('stops at the frozen instant of an automatic clock-out', () => {
    const now = 1_700_000_000_000;
    useClockStore.setState({ isClockedIn: true, clockInMs: now - 3 * 3600_000, workedFreezeMs: now - 3 * 3600_000 + 30 * 60_000 });
    useIdleStore.setState({ idleSeconds: 0, lastCheckedAt: now });
    expect(liveSessionSeconds(now)).toBe(1800);
  });
});
