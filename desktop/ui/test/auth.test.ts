import { describe, expect, it, vi } from 'vitest';
import { LOAD_USER_RETRY_MS, useAuthStore } from '../src/stores/auth';
import { useClockStore } from '../src/stores/clock';
import { useTaskTimerStore } from '../src/stores/taskTimer';
import { useInactivityStore, DEFAULT_POLICY } from '../src/stores/inactivity';
import { useUpdateRequiredStore } from '../src/stores/gates';
import { useWindowModeStore } from '../src/stores/windowMode';
import { apiPath, fail, jwt, ok, serve, signedIn } from './helpers';
import {
  closedSessionNotice,
  clockErrorText,
  lateMinutesFor,
  openSessionClockIn,
  parseTimeParts,
  serverTimeMs,
  shiftLengthHours,
} from '../src/lib/attendance';

const user = { id: 'u1', email: 'demo@qorva.test', firstName: 'Dana' };

describe('loadUser at start', () => {
  it('without a stored token it shows the sign-in at once', async () => {
    await useAuthStore.getState().loadUser();
    expect(useAuthStore.getState()).toMatchObject({ isLoading: false, isAuthenticated: false });
    expect(fake.requests).toHaveLength(0);
  });

  it('a new run without "Remember me" drops the tokens', async () => {
    signedIn();
    await useAuthStore.getState().loadUser();
    expect(localStorage.getItem('access_token')).toBeNull();
    expect(localStorage.getItem('tenant_id')).toBe('demo');
    expect(fake.requests).toHaveLength(0);
    expect(fake.callsOf('set_auth_context').at(-1)).toMatchObject({ accessToken: '', refreshToken: '', tenantId: 'demo' });
  });

  it.each([
    ['a reload in the same run', () => sessionStorage.setItem('session_active', '1')],
    ['a new run with "Remember me"', () => localStorage.setItem('remember_me', '1')],
  ])('%s restores the session from /auth/me', async (_name, arrange) => {
    signedIn();
    arrange();
    fake.http(serve({ 'GET /auth/me': ok(user) }));
    await useAuthStore.getState().loadUser();
    expect(useAuthStore.getState()).toMatchObject({ isLoading: false, isAuthenticated: true, user });
    expect(sessionStorage.getItem('session_active')).toBe('1');
    expect(fake.callsOf('set_auth_context')).toHaveLength(1);
  });

  it.each<[string, () => unknown]>([
    ['no network', () => {
      throw 'Could not connect to server';
    }],
    ['a server slower than 10 s', () => new Promise(() => {})],
    ['a server error', () => fail(503, 'DOWN', 'down')],
  ])('a start with %s keeps the session, says the service is unreachable and asks again', async (_n, unreachable) => {
    vi.useFakeTimers();
    signedIn();
    localStorage.setItem('remember_me', '1');
    fake.http(unreachable as never);
    const first = useAuthStore.getState().loadUser();
    await vi.advanceTimersByTimeAsync(10_000);
    await first;
    expect(useAuthStore.getState()).toMatchObject({ isLoading: true, isAuthenticated: false, serviceUnreachable: true });
    expect(localStorage.getItem('access_token')).not.toBeNull();
    expect(localStorage.getItem('refresh_token')).toBe('refresh-1');
    expect(fake.callsOf('set_auth_context').filter((c) => (c as { accessToken: string }).accessToken === '')).toEqual([]);

    fake.http(serve({ 'GET /auth/me': ok(user) }));
    await vi.advanceTimersByTimeAsync(LOAD_USER_RETRY_MS);
    expect(useAuthStore.getState()).toMatchObject({ isLoading: false, isAuthenticated: true, serviceUnreachable: false, user });
  });

  it.each<[string, Record<string, ReturnType<typeof ok>>]>([
    ['a 401 whose refresh is refused', { 'GET /auth/me': fail(401, 'TOKEN_EXPIRED', 'expired'), 'POST /auth/refresh': fail(401, 'INVALID_REFRESH_TOKEN', 'bad') }],
    ['a reply naming the token invalid', { 'GET /auth/me': fail(403, 'TENANT_MISMATCH', 'This session belongs to another workspace') }],
  ])('a start refused with %s drops the tokens', async (_n, routes) => {
    signedIn();
    localStorage.setItem('remember_me', '1');
    fake.http(serve(routes));
    await useAuthStore.getState().loadUser();
    expect(useAuthStore.getState()).toMatchObject({ isLoading: false, isAuthenticated: false, serviceUnreachable: false });
    expect(localStorage.getItem('access_token')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('[loadUser] failed:', expect.anything());
  });
});

describe('sign-in', () => {
  it('stores the workspace before the call, also when it fails, and no tokens', async () => {
    fake.http(serve({ 'POST /auth/login': fail(401, 'INVALID_CREDENTIALS', 'Invalid credentials') }));
    await expect(useAuthStore.getState().login('acme', 'a@b.c', 'x')).rejects.toBeTruthy();
    expect(localStorage.getItem('tenant_id')).toBe('acme');
    expect(fake.requests[0].header('x-tenant-id')).toBe('acme');
    expect(localStorage.getItem('access_token')).toBeNull();
  });

  it.each<[string, Record<string, ReturnType<typeof ok>>, () => Promise<unknown>]>([
    ['a password sign-in', { 'POST /auth/login': ok({ accessToken: 'acc.1.x', refreshToken: 'r1' }) }, () => useAuthStore.getState().login('demo', 'a@b.c', 'pw')],
    ['a new password', { 'POST /auth/first-login/reset-password': ok({ accessToken: 'acc.1.x', refreshToken: 'r1' }) }, () => useAuthStore.getState().completeFirstLoginReset('demo', 't1', 'longer-pass')],
  ])('%s whose user read fails keeps no tokens, here or on the native side', async (_n, routes, signIn) => {
    fake.http(serve({ ...routes, 'GET /auth/me': fail(503, 'DOWN', 'down') }));
    await expect(signIn()).rejects.toBeTruthy();
    const me = fake.requests.find((r) => apiPath(r) === '/auth/me')!;
    expect(me.header('authorization')).toBe('Bearer acc.1.x');
    expect(localStorage.getItem('access_token')).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(fake.callsOf('set_auth_context')).toEqual([]);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('a password sign-in stores the tokens, pushes them, loads the user', async () => {
    const access = jwt(900);
    fake.http(serve({ 'POST /auth/login': ok({ accessToken: access, refreshToken: 'r1' }), 'GET /auth/me': ok(user) }));
    await useAuthStore.getState().login('demo', 'demo@qorva.test', 'demo1234');
    expect(fake.requests.map(apiPath)).toEqual(['/auth/login', '/auth/me']);
    expect(fake.requests[0].bodyJson()).toEqual({ identifier: 'demo@qorva.test', password: 'demo1234' });
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, isLoading: false, user });
    expect(fake.callsOf('set_auth_context')[0]).toMatchObject({ accessToken: access, refreshToken: 'r1', tenantId: 'demo', appVersion: '1.0.26' });
    expect(sessionStorage.getItem('session_active')).toBe('1');
  });

  it.each([
    [{ requiresTwoFactor: true, tempToken: 't1' }],
    [{ requiresPasswordReset: true, tempToken: 't2' }],
  ])('a reply asking for more (%j) is returned without signing in', async (data) => {
    fake.http(serve({ 'POST /auth/login': ok(data) }));
    expect(await useAuthStore.getState().login('demo', 'x', 'y')).toEqual(data);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });
});

describe('sign-out', () => {
  it('stops the task, clocks out, then clears everything in order, even without answers', async () => {
    signedIn();
    useAuthStore.setState({ isAuthenticated: true, isLoading: false, user });
    useClockStore.setState({ isClockedIn: true, clockInTime: '2025-03-04T09:00:00Z', clockInMs: 1, todayHours: 3, error: 'x' });
    useTaskTimerStore.setState({ activeTaskId: 'project:42', activeTimerStart: 5 });
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
    useUpdateRequiredStore.getState().setRequired({ minVersion: '2', currentVersion: '1', message: 'm' });
    useWindowModeStore.getState().holdFullWindow('idle-warning');
    localStorage.setItem('auto_stopped_task_id', 'project:42');
    const order: string[] = [];
    fake.http((req) => {
      order.push(`http ${apiPath(req)} timeout=${String(req.timeoutMs ?? '-')}`);
      throw 'Could not connect to server';
    });
    const origRemove = Storage.prototype.removeItem;
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(function (this: Storage, key: string) {
      order.push(`remove ${key}`);
      return origRemove.call(this, key);
    });
    const callsBefore = fake.calls.length;
    await useAuthStore.getState().logout();
    const natives = fake.calls.slice(callsBefore).filter((c) => !c.cmd.startsWith('shell|') && c.cmd !== 'get_agent_id' && c.cmd !== 'append_log');
    expect(order.slice(0, 5)).toEqual([
      'http /tasks/42/time-entries/stop timeout=-',
      'http /attendance/me/clock-out timeout=-',
      'remove session_active',
      'remove access_token',
      'remove refresh_token',
    ]);
    expect(natives.map((c) => [c.cmd, c.args])).toEqual([
      ['set_clock_status', { clocked: false }],
      ['set_session_foreign', { foreign: false }],
      ['set_auth_context', { apiBase: expect.any(String), accessToken: '', refreshToken: '', tenantId: 'demo', appVersion: '1.0.26' }],
      ['set_active_task', { taskId: null }],
    ]);
    expect(fake.requests[1].body).toBeNull();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null, isLoading: false });
    expect(useClockStore.getState()).toMatchObject({ isClockedIn: false, clockInTime: null, todayHours: 0, error: null });
    expect(useTaskTimerStore.getState().activeTaskId).toBeNull();
    expect(useInactivityStore.getState().policy.enabled).toBe(false);
    expect(useUpdateRequiredStore.getState().required).toBeNull();
    expect(useWindowModeStore.getState().locks).toEqual([]);
    expect(localStorage.getItem('auto_stopped_task_id')).toBeNull();
    expect(localStorage.getItem('tenant_id')).toBe('demo');
  });

  it('gives each server call at sign-out 5 s at most', async () => {
    vi.useFakeTimers();
    signedIn();
    useClockStore.setState({ isClockedIn: true });
    useTaskTimerStore.setState({ activeTaskId: 't9' });
    fake.http(() => new Promise(() => {}));
    const p = useAuthStore.getState().logout();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(fake.requests.map(apiPath)).toEqual(['/tasks/t9/time-entries/stop', '/attendance/me/clock-out']);
    await vi.advanceTimersByTimeAsync(5_000);
    await p;
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('while clocked out it makes no server call', async () => {
    signedIn();
    await useAuthStore.getState().logout();
    expect(fake.requests).toHaveLength(0);
  });

  it('an expired session keeps the update requirement and records the reason', () => {
    signedIn();
    useUpdateRequiredStore.getState().setRequired({ minVersion: '2', currentVersion: '1', message: '' });
    useAuthStore.getState().sessionExpired('Blocked.');
    expect(useAuthStore.getState().sessionEndedReason).toBe('Blocked.');
    expect(useUpdateRequiredStore.getState().required).not.toBeNull();
    expect(localStorage.getItem('access_token')).toBeNull();
  });
});

describe('time and message helpers', () => {
  it.each<[unknown, boolean, [number, number]]>([
    ['09:30:00+05:30', false, [9, 30]],
    [null, false, [0, 0]],
    ['2025-03-04T09:15:00Z', true, [9, 15]],
    ['7', false, [7, 0]],
    ['xx:yy', false, [0, 0]],
  ])('parseTimeParts(%s, %s)', (v, utc, out) => expect(parseTimeParts(v, utc)).toEqual(out));

  it('reads a blank-separated date-time as UTC and gives local parts', () => {
    const d = new Date(Date.UTC(2025, 2, 4, 9, 15));
    expect(parseTimeParts('2025-03-04 09:15:00')).toEqual([d.getHours(), d.getMinutes()]);
  });

  it.each<[string, number]>([
    ['2025-03-04 09:15:00.123', Date.UTC(2025, 2, 4, 9, 15)],
    ['2025-03-04T09:15:00.500Z', Date.UTC(2025, 2, 4, 9, 15, 0, 500)],
    ['2025-03-04T09:15:00', Date.UTC(2025, 2, 4, 9, 15)],
  ])('serverTimeMs(%s)', (t, ms) => expect(serverTimeMs(t)).toBe(ms));

  it('lateMinutesFor prefers the server, then the shift', () => {
    expect(lateMinutesFor({ is_late: true, late_by_minutes: 12 }, null, 'x')).toBe(12);
    expect(lateMinutesFor({ is_late: false, late_by_minutes: 12 }, null, 'x')).toBe(0);
    expect(lateMinutesFor({}, { is_off: true, start_time: '09:00' }, 'x')).toBeNull();
    expect(lateMinutesFor(null, null, 'x')).toBeNull();
    const clockIn = new Date(2025, 2, 4, 9, 40).toISOString();
    expect(lateMinutesFor({}, { is_off: false, start_time: '09:15' }, clockIn)).toBe(25);
    expect(lateMinutesFor({}, { is_off: false, start_time: '10:00' }, clockIn)).toBe(0);
  });

  it('shiftLengthHours and openSessionClockIn', () => {
    expect(shiftLengthHours({ start_time: '09:00', end_time: '18:00', break_minutes: 60 })).toBe(8);
    expect(openSessionClockIn({ session_clock_in: '' })).toBeNull();
    expect(openSessionClockIn({ session_clock_in: 'A', sessions: [{ clock_in: 'B' }] })).toBe('A');
    expect(openSessionClockIn({ sessions: [{ clock_in: 'B', clock_out: 'C' }, { clock_in: 'D' }] })).toBe('D');
    expect(openSessionClockIn(null)).toBeNull();
  });

  it.each<[unknown, string]>([
    [{ response: { status: 401, data: { message: 'x' } } }, 'Your session expired. Please sign out and sign in again.'],
    [{ response: { status: 400, data: { message: 'Already on break' } } }, 'Already on break'],
    [{ message: 'Request failed with status 500', response: { status: 500, data: 'oops' } }, 'Request failed with status 500'],
    [{ response: { status: 500, data: {} } }, 'Clock-in failed'],
    [{ message: 'Request timed out after 15000ms' }, "Couldn't reach the server. Check your connection and try again."],
  ])('clockErrorText(%j)', (err, text) => expect(clockErrorText(err, 'Clock-in failed')).toBe(text));

  it('closedSessionNotice names the newest close and its reason', () => {
    expect(closedSessionNotice([])).toEqual({ text: 'You were clocked out — your session is no longer open on the server', reason: null });
    const n = closedSessionNotice([
      { clock_in: '2025-03-04T08:00:00Z', clock_out: '2025-03-04T09:00:00Z', close_reason: 'lock' },
      { clock_in: '2025-03-04T10:00:00Z', clock_out: '2025-03-04T11:30:00Z', close_reason: 'weird' },
      { clock_in: '2025-03-04T12:00:00Z' },
    ]);
    const t = new Date(Date.UTC(2025, 2, 4, 11, 30)).toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit', hour12: true });
    expect(n).toEqual({ text: `You were clocked out at ${t} — clocked out from another app or device`, reason: 'weird' });
    expect(closedSessionNotice([{ clock_out: '2025-03-04T11:30:00Z', close_reason: 'stale_keepalive' }]).text).toMatch(/the app stopped reporting$/);
  });
});
