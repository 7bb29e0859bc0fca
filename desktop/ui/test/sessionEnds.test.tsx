import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import type { AxiosError } from 'axios';
import apiClient, { refreshAccessToken } from '../src/api/client';
import { useAuthStore } from '../src/stores/auth';
import { useClockStore } from '../src/stores/clock';
import { markAutoClockOut } from '../src/stores/idle';
import {
  closeInactivityPeriod,
  DEFAULT_POLICY,
  fetchInactivityPolicy,
  openInactivityPeriod,
  syncInactivityPeriods,
  useInactivityStore,
} from '../src/stores/inactivity';
import { defaultDesktopConfig, resetDesktopConfigModuleState, useBlockedAppStore, useDesktopConfigStore } from '../src/stores/desktopConfig';
import { IdleWarning, resetIdleWarningModuleState } from '../src/controllers/IdleWarning';
import { BlockedAppModal, DesktopTracking } from '../src/tracking/DesktopTracking';
import { resetTrackingModuleState } from '../src/tracking/loops';
import { loadPendingScreenshots } from '../src/tracking/helpers';
import type { FakeHttpReply, FakeHttpRequest } from '../src/shell/fake';
import { apiPath, employeeTokens, fail, noPositionService, ok, positionFixAfter, type Who } from './helpers';

// Two employees share one computer: A signs out while work of A's session is still in flight,
// B signs in afterwards. The service holds the replies named and releases them when told.

const OPEN = '2025-03-04T09:00:00.000Z';
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const clock = () => useClockStore.getState();

const tokens = employeeTokens();
const { tokenFor } = tokens;

/** The service side: who has a session open, what was presigned, confirmed, reported and sent. */
function theService() {
  const s = {
    open: new Set<Who>(),
    presigned: new Map<string, Who>(),
    confirmed: [] as { who: Who; keys: string[] }[],
    violations: [] as { who: Who; body: unknown }[],
    periods: [] as { who: Who; body: unknown; refused: boolean }[],
    periodsDown: false,
    threshold: { A: 900, B: 1200 } as Record<Who, number>,
    holds: new Map<string, Promise<void>>(),
    arrivals: new Map<string, Promise<void>>(),
    refusals: new Map<string, FakeHttpReply>(),
    /** Holds the reply of the next request to `route` ("METHOD /path", "PUT store") until released. */
    hold(route: string): () => void {
      let release!: () => void;
      s.holds.set(route, new Promise<void>((resolve) => { release = resolve; }));
      return () => release();
    },
    /** The next request to `route` reaches the service (and is answered) only when released. */
    slowOnTheWay(route: string): () => void {
      let release!: () => void;
      s.arrivals.set(route, new Promise<void>((resolve) => { release = resolve; }));
      return () => release();
    },
    /** The next request to `route` is refused with `answer`, whoever's token it carries. */
    refuseOnce(route: string, answer: FakeHttpReply): void {
      s.refusals.set(route, answer);
    },
  };
  const reply = (route: string, who: Who | null, req: FakeHttpRequest): FakeHttpReply => {
    if (route === 'PUT store') return { status: 200 };
    if (route === 'POST /auth/refresh') {
      const from = String((req.bodyJson() as { refreshToken?: unknown }).refreshToken ?? '');
      const owner = from.split('-')[1] as Who; // r-A, r-A-renewed
      return ok({ accessToken: tokenFor(owner), refreshToken: `r-${owner}-renewed` });
    }
    if (!who) return fail(401, 'UNAUTHORIZED', 'no session');
    switch (route) {
      case 'GET /auth/me':
        return ok({ id: who, employee: { id: `e-${who}` } });
      case 'GET /attendance/me/today':
        return s.open.has(who)
          ? ok({ clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }], total_hours: 1 })
          : ok({ clock_in: null, clock_out: null, sessions: [], total_hours: 0 });
      case 'POST /attendance/me/clock-in':
        if (s.open.has(who)) return fail(400, 'ALREADY', 'Already clocked in');
        s.open.add(who);
        return ok({ clock_in: OPEN });
      case 'POST /attendance/me/clock-out':
        if (!s.open.delete(who)) return fail(400, 'NOT_CLOCKED_IN', 'Not clocked in');
        return ok({ total_hours: 1 });
      case 'POST /desktop-tracking/me/screenshots/presign': {
        const key = `${who}-${s.presigned.size + 1}`;
        s.presigned.set(key, who);
        return ok({ uploads: [{ mode: 's3', uploadUrl: `https://store.test/${key}`, key }] });
      }
      case 'POST /desktop-tracking/me/screenshots/confirm': {
        // As the dev API: a key this employee was not given refuses the whole batch.
        const keys = (req.bodyJson() as { screenshots: { key: string }[] }).screenshots.map((x) => x.key);
        if (keys.some((k) => s.presigned.get(k) !== who)) return fail(422, 'UNKNOWN_KEY', 'unknown key');
        s.confirmed.push({ who, keys });
        return ok({});
      }
      case 'POST /desktop-tracking/me/violations':
        s.violations.push({ who, body: req.bodyJson() });
        return ok({});
      case 'POST /desktop-inactivity/me/periods':
        s.periods.push({ who, body: req.bodyJson(), refused: s.periodsDown });
        return s.periodsDown ? fail(503, 'DOWN', 'down') : ok({ trackingEnabled: true });
      case 'GET /desktop-inactivity/me/policy':
        return ok({ inactivity: { enabled: true }, idleClockOut: { thresholdSeconds: s.threshold[who] } });
      case 'GET /attendance/shift':
      case 'GET /attendance/me/logs':
      case 'POST /desktop-tracking/me/screenshots':
        return ok({});
      default:
        return fail(404, 'NOT_FOUND', route);
    }
  };
  fake.http(async (req) => {
    const route = req.url.startsWith('https://store.test/') ? 'PUT store' : `${req.method} ${apiPath(req)}`;
    const bearer = req.header('authorization')?.replace(/^Bearer /, '') ?? '';
    const arrival = s.arrivals.get(route);
    if (arrival) {
      s.arrivals.delete(route);
      await arrival;
    }
    const refusal = s.refusals.get(route);
    s.refusals.delete(route);
    const answer = refusal ?? reply(route, tokens.ownerOf(bearer), req);
    const held = s.holds.get(route);
    if (held) {
      s.holds.delete(route);
      await held;
    }
    return answer;
  });
  return s;
}

let service: ReturnType<typeof theService>;

async function signIn(who: Who, accessSecondsLeft = 3600): Promise<void> {
  localStorage.setItem('tenant_id', 'demo');
  await act(() => useAuthStore.getState().finishSignIn({ accessToken: tokenFor(who, accessSecondsLeft), refreshToken: `r-${who}` }));
}

/** The signed-in layout's part in this: its controllers live while somebody is signed in. */
function SignedIn({ children }: { children: ReactNode }) {
  return useAuthStore((s) => s.isAuthenticated) ? <>{children}</> : null;
}

const requestsTo = (path: string) => fake.requests.filter((r) => apiPath(r) === path);

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
  tokens.clear();
  resetIdleWarningModuleState();
  resetTrackingModuleState();
  resetDesktopConfigModuleState();
  useDesktopConfigStore.getState().resetConfig();
  useBlockedAppStore.getState().clear();
  service = theService();
});

describe('attendance replies across a sign-out', () => {
  it.each<[string, () => Promise<() => void>]>([
    ['a status read', async () => {
      service.open.add('A');
      await act(() => clock().fetchStatus());
      expect(clock().isClockedIn).toBe(true);
      const release = service.hold('GET /attendance/me/today');
      void clock().fetchStatus();
      await advance(0);
      return release;
    }],
    ['a clock-in', async () => {
      const release = service.hold('POST /attendance/me/clock-in');
      void clock().clockIn();
      await advance(0);
      return release;
    }],
    ['the automatic clock-in of an employee back at the desk', async () => {
      markAutoClockOut('idle', Date.now() - 60_000);
      fake.on('get_idle_time', () => 0);
      const release = service.hold('POST /attendance/me/clock-in');
      render(<SignedIn><IdleWarning /></SignedIn>);
      await advance(10_000);
      expect(requestsTo('/attendance/me/clock-in')).toHaveLength(1);
      return release;
    }],
  ])('%s in flight leaves nothing open and tells the next employee nothing', async (_name, inFlight) => {
    await signIn('A');
    const release = await inFlight();
    const out = useAuthStore.getState().logout();
    await advance(0);
    release();
    await advance(0);
    await out;
    await advance(1_000);

    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(clock().isClockedIn).toBe(false);
    expect(fake.callsOf('set_clock_status').at(-1)).toEqual({ clocked: false });
    expect(service.open).toEqual(new Set());

    await signIn('B');
    await act(() => clock().fetchStatus());
    expect(clock()).toMatchObject({ isClockedIn: false, serverClosedNotice: null });
  });
});

describe('a clock-in that outlives the sign-out\'s limit', () => {
  it('without an answer: the sign-out ends within its limits', async () => {
    await signIn('A');
    service.slowOnTheWay('POST /attendance/me/clock-in'); // never arrives; no reply either
    void clock().clockIn().catch(() => {});
    await advance(0);
    let ended = false;
    void useAuthStore.getState().logout().then(() => (ended = true));
    await advance(10_000);
    expect(ended).toBe(true);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it.each([
    { name: 'nobody signed in', next: null },
    { name: 'the next employee signed in', next: 'B' as const },
  ])('reaching the service 8 s after the sign-out, with $name: it leaves no session open', async ({ next }) => {
    await signIn('A');
    const arrive = service.slowOnTheWay('POST /attendance/me/clock-in');
    void clock().clockIn().catch(() => {});
    await advance(0);
    await act(async () => {
      const out = useAuthStore.getState().logout();
      await vi.advanceTimersByTimeAsync(6_000);
      await out;
    });
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    if (next) {
      await signIn(next);
      await act(() => clock().clockIn());
      expect(service.open).toEqual(new Set([next]));
    }
    const nextTokens = [localStorage.getItem('access_token'), localStorage.getItem('refresh_token')];
    await advance(8_000);
    arrive();
    await advance(1_000);

    expect(service.open).toEqual(new Set(next ? [next] : []));
    // The next employee's session is none of this: still signed in, clocked in, same tokens.
    expect([localStorage.getItem('access_token'), localStorage.getItem('refresh_token')]).toEqual(nextTokens);
    expect(useAuthStore.getState().isAuthenticated).toBe(!!next);
    expect(clock().isClockedIn).toBe(!!next);
  });
});

describe('Sign Out pressed just after Clock In, with no position fix', () => {
  afterEach(noPositionService);

  it.each([
    { clockOutAnswer: 'at once', afterMs: 0 },
    { clockOutAnswer: 'after 1.5 s', afterMs: 1_500 },
    { clockOutAnswer: 'never', afterMs: null },
  ])("the sign-out's clock-out answered $clockOutAnswer: no session of that employee is open afterwards", async ({ afterMs }) => {
    positionFixAfter(null); // the clock-in waits its 6 s for a fix
    await signIn('A');
    void clock().clockIn().catch(() => {});
    await advance(100);
    const release = service.hold('POST /attendance/me/clock-out');
    const out = useAuthStore.getState().logout();
    await advance(5_000); // the sign-out's wait for the clock-in ends; its clock-out goes out
    expect(requestsTo('/attendance/me/clock-out')).toHaveLength(1);
    if (afterMs !== null) setTimeout(release, afterMs);
    await advance(10_000);
    await act(() => out);
    await advance(10_000);

    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(service.open).toEqual(new Set());
    expect(clock().isClockedIn).toBe(false);
  });

  it('a clock-in of the session that lands while the sign-out clocks out closes what it opened', async () => {
    await signIn('A');
    const arrive = service.slowOnTheWay('POST /attendance/me/clock-in');
    void clock().clockIn().catch(() => {});
    await advance(0);
    const release = service.hold('POST /attendance/me/clock-out');
    const out = useAuthStore.getState().logout();
    await advance(5_000);
    arrive(); // the clock-in reaches the service after the sign-out's clock-out, and opens a session
    setTimeout(release, 1_500);
    await advance(10_000);
    await act(() => out);
    expect(service.open).toEqual(new Set());
  });
});

describe('a token refresh across a sign-out', () => {
  it('stores and pushes nothing, and the next start asks for a password', async () => {
    localStorage.setItem('remember_me', '1');
    await signIn('A', 60); // close to expiry: the next request renews it first
    const release = service.hold('POST /auth/refresh');
    void clock().fetchStatus();
    await advance(0);
    expect(requestsTo('/auth/refresh')).toHaveLength(1);
    await act(() => useAuthStore.getState().logout());
    const pushesAtSignOut = fake.callsOf('set_auth_context').length;
    release();
    await advance(1_000);

    expect(localStorage.getItem('access_token')).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(fake.callsOf('set_auth_context').slice(pushesAtSignOut).filter((c) => c.accessToken !== '' || c.refreshToken !== '')).toEqual([]);

    sessionStorage.clear(); // the program starts again
    useAuthStore.setState({ isLoading: true });
    await act(() => useAuthStore.getState().loadUser());
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, isLoading: false });
    expect(requestsTo('/auth/me')).toHaveLength(1); // the sign-in's own, no restore
  });
});

describe("a 401 on a request of A's session", () => {
  const expired = fail(401, 'TOKEN_EXPIRED', 'expired');
  it.each<{ name: string; refusal: FakeHttpReply; meanwhile: () => Promise<void>; current: boolean }>([
    { name: 'A signed out and B signed in', refusal: expired, current: false,
      meanwhile: async () => { await act(() => useAuthStore.getState().logout()); await signIn('B'); } },
    { name: "A's session ended and B signed in", refusal: expired, current: false,
      meanwhile: async () => { act(() => useAuthStore.getState().sessionExpired()); await signIn('B'); } },
    { name: 'A signed out, B signed in, refused as an account without desktop access', current: false,
      refusal: fail(401, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', 'Attendance only.'),
      meanwhile: async () => { await act(() => useAuthStore.getState().logout()); await signIn('B'); } },
    { name: 'A still signed in', refusal: expired, current: true, meanwhile: async () => {} },
    { name: "A still signed in, a refresh of A's session replaced the token meanwhile", refusal: expired, current: true,
      meanwhile: async () => { await act(() => refreshAccessToken()); } },
  ])('answered after $name', async ({ refusal, meanwhile, current }) => {
    await signIn('A');
    service.refuseOnce('POST /desktop-tracking/me/violations', refusal);
    const release = service.hold('POST /desktop-tracking/me/violations');
    const sent = apiClient.post('/desktop-tracking/me/violations', { appName: 'Game' }).then(() => 200, (e: AxiosError) => e.response?.status);
    await advance(0);
    await meanwhile();
    const session = [useAuthStore.getState().user, localStorage.getItem('access_token'), localStorage.getItem('refresh_token')];
    const refreshesBefore = requestsTo('/auth/refresh').length;
    release();
    await advance(0);

    if (current) {
      // Its own session renews once and the request goes again under the renewed token.
      expect(await sent).toBe(200);
      expect(requestsTo('/auth/refresh').slice(refreshesBefore).map((r) => r.bodyJson())).toEqual([{ refreshToken: session[2] }]);
      expect(service.violations.map((v) => v.who)).toEqual(['A']);
    } else {
      // Neither renewed with B's tokens nor sent again under them; B's session stays as it was.
      expect(await sent).toBe(401);
      expect(requestsTo('/auth/refresh').length).toBe(refreshesBefore);
      expect(requestsTo('/desktop-tracking/me/violations')).toHaveLength(1);
      expect(service.violations).toEqual([]);
      expect([useAuthStore.getState().user, localStorage.getItem('access_token'), localStorage.getItem('refresh_token')]).toEqual(session);
      expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, sessionEndedReason: null });
    }
  });
});

describe('a screenshot uploading across a sign-out', () => {
  function screenshotsOn() {
    useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), screenshot: { enabled: true, intervalSeconds: 300 } }, loaded: true });
    useClockStore.setState({ isClockedIn: true });
  }

  it.each([
    ['before the next employee signs in', false],
    ['after the next employee signed in', true],
  ])('answered %s: nothing of A under B, and B\'s own are confirmed', async (_name, afterB) => {
    fake.on('capture_screenshot', () => 'AAEC');
    render(<SignedIn><DesktopTracking /></SignedIn>);
    await signIn('A');
    screenshotsOn();
    const release = service.hold('PUT store');
    await advance(3_000);
    expect(service.presigned.get('A-1')).toBe('A');
    await act(() => useAuthStore.getState().logout());

    if (!afterB) {
      release();
      await advance(0);
    }
    await signIn('B');
    screenshotsOn();
    if (afterB) {
      release();
      await advance(0);
    }
    await advance(10_000);

    expect(service.confirmed.filter((c) => c.who === 'B').flatMap((c) => c.keys)).toEqual(['B-2']);
    expect(service.confirmed.flatMap((c) => c.keys)).not.toContain('A-1');
    expect(loadPendingScreenshots()).toEqual([]);
  });
});

describe('a blocked-application warning when the session ends', () => {
  it('is gone for the next employee: no termination, no violation, no modal', async () => {
    await signIn('A');
    const layout = () => render(<SignedIn><BlockedAppModal /></SignedIn>);
    layout();
    act(() => useBlockedAppStore.getState().show({ matchedValue: 'game', appName: 'Game', pid: 4242, windowTitle: 'Level 1' }));
    await advance(4_000);
    expect(screen.getByText('App not allowed')).toBeTruthy();
    act(() => useAuthStore.getState().sessionExpired());
    await advance(3600_000);

    await signIn('B');
    layout();
    await advance(15_000);
    expect(fake.callsOf('terminate_process')).toEqual([]);
    expect(service.violations.filter((v) => v.who === 'B')).toEqual([]);
    expect(screen.queryByText('App not allowed')).toBeNull();
  });
});

describe('inactivity periods and policy across a sign-out', () => {
  it.each([
    ['accepted', false],
    ['refused (logged, not sent again)', true],
  ])('closed periods still queued go once under the employee\'s own token: %s', async (_name, down) => {
    await signIn('A');
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
    service.periodsDown = true;
    openInactivityPeriod(700);
    closeInactivityPeriod(0);
    await advance(0);
    service.periods.length = 0; // the sync at the close failed: the period waits in the queue
    service.periodsDown = down;

    await act(() => useAuthStore.getState().logout());
    expect(service.periods.map((p) => p.who)).toEqual(['A']);
    expect((service.periods[0].body as { periods: unknown[] }).periods).toEqual([
      { startedAt: new Date(Date.now() - 700_000).toISOString(), endedAt: new Date().toISOString() },
    ]);
    const logs = fake.callsOf('append_log').map((a) => String(a.message));
    expect(logs.some((l) => l.includes('[Inactivity] leaving: 1 closed period(s) could not be sent'))).toBe(down);

    await signIn('B');
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
    await act(() => syncInactivityPeriods());
    expect(service.periods).toHaveLength(1);
  });

  it('a break in progress at sign-out reaches the service with its end', async () => {
    await signIn('A');
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
    openInactivityPeriod(700);
    await advance(60_000);
    await act(() => useAuthStore.getState().logout());
    expect(service.periods.map((p) => [p.who, p.body])).toEqual([
      ['A', { periods: [{ startedAt: '2025-03-04T09:48:20.000Z', endedAt: null }] }],
      ['A', { periods: [{ startedAt: '2025-03-04T09:48:20.000Z', endedAt: '2025-03-04T10:01:00.000Z' }] }],
    ]);
  });

  it("a policy read of A answered after B signed in leaves B's store and the native side alone", async () => {
    await signIn('A');
    const release = service.hold('GET /desktop-inactivity/me/policy');
    void fetchInactivityPolicy();
    await advance(0);
    await act(() => useAuthStore.getState().logout());
    await signIn('B');
    const pushes = fake.callsOf('set_idle_threshold').length;
    release();
    await advance(0);
    expect(useInactivityStore.getState()).toMatchObject({ loaded: false, policy: DEFAULT_POLICY });
    expect(fake.callsOf('set_idle_threshold').slice(pushes)).toEqual([]);

    await act(() => fetchInactivityPolicy());
    expect(useInactivityStore.getState().policy.idleClockOutSeconds).toBe(1200);
    expect(fake.callsOf('set_idle_threshold').at(-1)).toEqual({ seconds: 1200 });
  });
});
