import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, renderHook } from '@testing-library/react';
import { useAuthStore } from '../src/stores/auth';
import { useClockStore } from '../src/stores/clock';
import { useTaskTimerStore } from '../src/stores/taskTimer';
import {
  closeInactivityPeriod,
  DEFAULT_POLICY,
  fetchInactivityPolicy,
  openInactivityPeriod,
  useInactivityStore,
} from '../src/stores/inactivity';
import { defaultDesktopConfig, useDesktopConfigStore } from '../src/stores/desktopConfig';
import { DesktopTracking } from '../src/tracking/DesktopTracking';
import { resetTrackingModuleState, startAppUsage, startFrozenScreenDetector, type Stop } from '../src/tracking/loops';
import { installUpdate } from '../src/updates/installation';
import { clockOutAndClose } from '../src/app/CloseDialog';
import { listenForProgramEnding, PROGRAM_ENDING_WORK_MS } from '../src/lib/programEnding';
import { trySilentUpdate } from '../src/updates/SilentUpdater';
import { useCloseToClockOut } from '../src/app/CloseDialog';
import type { Update } from '../src/shell/updater';
import type { FakeHttpReply, FakeHttpRequest } from '../src/shell/fake';
import { OneTimerService } from './timerService';
import { employeeTokens, fail, ok, type Who } from './helpers';
import { startAgain } from './restart';
// Loaded up front: the page imports it on first use.
import '../src/shell/updater';

// The program's own ends: an update's restart or the helper's hand-over, and the last sends of
// the tracking loops and the breaks. A service that keeps state stands behind the real stores,
// loops and update paths; `nextStart` is the program starting again (local storage stays, session
// storage and the page's memory are gone).

const OPEN = '2025-03-04T09:00:00.000Z';
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const windowsUA = () => vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64)');

const tokens = employeeTokens();
const { tokenFor } = tokens;

/** Who sent the request, by its bearer token. */
const sender = (req: FakeHttpRequest): Who | null => tokens.ownerOf(req.header('authorization')?.replace(/^Bearer /, '') ?? '');

/** The service: open sessions, one timer (A's), periods keyed by their start, uploads received. */
function theService() {
  const s = {
    open: new Set<Who>(['A']),
    periods: new Map<string, { who: Who; endedAt: string | null }>(),
    usage: [] as { who: Who; segments: { startedAt: string; durationSeconds: number }[] }[],
    samples: [] as { who: Who; samples: unknown[] }[],
    down: new Set<string>(),
    /** Routes whose requests never reach the service and never get an answer. */
    unreachable: new Set<string>(),
    clockOuts: [] as Who[],
    refreshRefused: false,
    holds: new Map<string, Promise<void>>(),
    timer: null as unknown as OneTimerService,
    /** Holds the reply of the next request to `route` until released. */
    hold(route: string): () => void {
      let release!: () => void;
      s.holds.set(route, new Promise<void>((resolve) => { release = resolve; }));
      return () => release();
    },
  };
  const as = (answer: (who: Who, req: FakeHttpRequest) => FakeHttpReply) => (req: FakeHttpRequest) => {
    const who = sender(req);
    return who ? answer(who, req) : fail(401, 'UNAUTHORIZED', 'no session');
  };
  const unless = (route: string, answer: (who: Who, req: FakeHttpRequest) => FakeHttpReply) =>
    as((who, req) => (s.down.has(route) ? fail(503, 'DOWN', 'down') : answer(who, req)));
  s.timer = new OneTimerService('1', [], {
    'GET /auth/me': as((who) => ok({ id: who, employee: { id: `e-${who}` } })),
    'POST /auth/refresh': (req) => {
      if (s.refreshRefused) return fail(401, 'INVALID_REFRESH_TOKEN', 'refused');
      const who = String((req.bodyJson() as { refreshToken?: unknown }).refreshToken).slice(2) as Who;
      return ok({ accessToken: tokenFor(who), refreshToken: `r-${who}` });
    },
    'GET /attendance/me/today': as((who) =>
      s.open.has(who)
        ? ok({ clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }], total_hours: 1 })
        : ok({ clock_in: null, clock_out: null, sessions: [], total_hours: 0 })),
    'POST /attendance/me/clock-out': as((who) => {
      s.clockOuts.push(who);
      if (!s.open.delete(who)) return fail(400, 'NOT_CLOCKED_IN', 'Not clocked in');
      return ok({ total_hours: 1 });
    }),
    'GET /desktop-inactivity/me/policy': as(() => ok({ inactivity: { enabled: true } })),
    'POST /desktop-inactivity/me/periods': unless('periods', (who, req) => {
      for (const p of (req.bodyJson() as { periods: { startedAt: string; endedAt: string | null }[] }).periods) {
        const known = s.periods.get(p.startedAt);
        if (!known) s.periods.set(p.startedAt, { who, endedAt: p.endedAt });
        else if (p.endedAt !== null) known.endedAt = p.endedAt;
      }
      return ok({ trackingEnabled: true });
    }),
    'POST /desktop-tracking/me/app-usage': unless('app-usage', (who, req) => {
      s.usage.push({ who, segments: (req.bodyJson() as { segments: { startedAt: string; durationSeconds: number }[] }).segments });
      return ok({});
    }),
    'POST /desktop-tracking/me/activity-samples': unless('activity-samples', (who, req) => {
      s.samples.push({ who, samples: (req.bodyJson() as { samples: unknown[] }).samples });
      return ok({});
    }),
  });
  fake.http(async (req) => {
    const route = `${req.method} ${new URL(req.url).pathname.replace(/^\/api\/v1/, '')}`;
    if (s.unreachable.has(route)) await new Promise(() => {});
    const answer = await s.timer.handler(req);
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

/** What the signed-in layout reads when it mounts: the attendance, the timer, the policy. */
async function layoutReads(): Promise<void> {
  await act(() => useClockStore.getState().fetchStatus());
  await act(() => useTaskTimerStore.getState().fetchActiveTimer());
  await act(() => fetchInactivityPolicy());
}

/**
 * The program starts again: a fresh page on the same local storage, then the start-up check.
 * `release` is the version that starts (the one every case offers, unless said).
 */
async function nextStart(release = '1.1.0'): Promise<void> {
  fake.on('shell|app_version', () => release);
  await startAgain();
  if (useAuthStore.getState().isAuthenticated) await layoutReads();
}

/**
 * The process goes: local storage stays as it stood at this instant, and nothing the page still
 * had under way changes it afterwards.
 */
function processGone(): void {
  const stood = Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i)!).map((k) => [k, localStorage.getItem(k)!]);
  cleanup();
  localStorage.clear();
  for (const [k, v] of stood) localStorage.setItem(k, v);
}

const update = (): Update => ({ version: '1.1.0', downloadAndInstall: async () => undefined }) as unknown as Update;
const offer = () => fake.on('shell|updater_check', () => ({ rid: 7, version: '1.1.0', currentVersion: '1.0.26' }));

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
  resetTrackingModuleState();
  tokens.clear();
  service = theService();
  fake.on('shell|updater_download', () => null).on('shell|updater_install', () => null);
});

/** The ways the program ends for an update; each ends with the process going. */
const updateEnds: [string, () => Promise<void>][] = [
  ["Update Now and the shell updater's restart", async () => {
    fake.on('install_update_silently', () => null); // no helper: the shell's updater installs
    windowsUA();
    void installUpdate(async () => update());
    await advance(0);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  }],
  ["Update Now handed to the helper", async () => {
    fake.on('install_update_silently', () => 'installing');
    windowsUA();
    await act(() => installUpdate(async () => update()));
  }],
  ['the silent hand-over to the helper', async () => {
    fake.on('install_update_silently', () => 'installing');
    windowsUA();
    offer();
    await act(() => trySilentUpdate());
  }],
];

describe('an update restart is the same run for the employee', () => {
  it.each(updateEnds)('%s: the next start is signed in, clocked in, with t1', async (_name, end) => {
    await signIn('A');
    await layoutReads();
    expect(useTaskTimerStore.getState().activeTaskId).toBe('1');
    await end();

    await nextStart();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 'A' } });
    expect(useClockStore.getState().isClockedIn).toBe(true);
    expect(useTaskTimerStore.getState().activeTaskId).toBe('1');
    expect(fake.callsOf('set_auth_context').at(-1)).toMatchObject({ accessToken: expect.stringMatching(/./) });

    // The mark is spent: the employee's own launch after that keeps the rule for "Remember me".
    await nextStart();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(localStorage.getItem('access_token')).toBeNull();
  });

  it.each<[string, () => unknown]>([
    ['refuses', () => { throw 'access denied'; }],
    ['is not there', () => null],
    ['has nothing newer', () => 'up_to_date'],
    ['cannot download', () => { throw 'Download request failed with status: 503'; }],
  ])('a hand-over the helper %s leaves the next launch to the rule', async (_name, answer) => {
    await signIn('A');
    fake.on('install_update_silently', answer);
    windowsUA();
    offer();
    await act(() => trySilentUpdate());
    await nextStart();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('a restart mark left from long ago does not carry a later launch on', async () => {
    await signIn('A');
    fake.on('install_update_silently', () => 'installing');
    windowsUA();
    offer();
    await act(() => trySilentUpdate());
    vi.setSystemTime(Date.now() + 24 * 3600_000);
    await nextStart();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });
});

/** The two ways an update is handed to the helper; the helper's answer is left to each case. */
const helperHandOvers: [string, () => void][] = [
  ['the silent hand-over', () => {
    offer();
    void trySilentUpdate();
  }],
  ['Update Now handed to the helper', () => void installUpdate(async () => update())],
];

describe('the program closed while the helper still downloads the update', () => {
  // The helper's hand-over has begun and has not answered: it checks the channel and downloads.
  const closes: [string, boolean][] = [
    ['the window closed, not clocked in', false],
    ['Clock Out & Close', true],
  ];
  const cases = helperHandOvers.flatMap(([via, start]) => closes.map(([how, clockedIn]) => [`${via}, ${how}`, start, clockedIn] as const));

  it.each(cases)('%s: a launch 3 minutes later shows the sign-in screen', async (_name, startHandOver, clockedIn) => {
    if (!clockedIn) service.open.delete('A');
    await signIn('A');
    await layoutReads();
    expect(useClockStore.getState().isClockedIn).toBe(clockedIn);
    fake.on('install_update_silently', () => new Promise(() => {}));
    windowsUA();
    startHandOver();
    await advance(0);
    expect(fake.callsOf('install_update_silently')).toHaveLength(1);

    const { result } = renderHook(() => useCloseToClockOut());
    await advance(0);
    act(() => fake.emit('shell://close-requested'));
    await advance(0);
    if (clockedIn) {
      expect(result.current.open).toBe(true);
      act(() => result.current.confirm());
    }
    await advance(10_000);
    expect(fake.callsOf('shell|window_destroy')).toHaveLength(1);
    expect(service.open.has('A')).toBe(false);

    // The helper installed the release meanwhile and whoever is at the computer starts it.
    await advance(3 * 60_000);
    await nextStart();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(localStorage.getItem('access_token')).toBeNull();
  });

  it('the program ended from outside during the download: the release still installed starts signed out', async () => {
    await signIn('A');
    fake.on('install_update_silently', () => new Promise(() => {}));
    windowsUA();
    offer();
    void trySilentUpdate();
    await advance(60_000);
    await nextStart('1.0.26');
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });
});

describe('a break in progress when the program ends for an update', () => {
  it.each<[string, boolean]>([
    ['the service answers before the program goes', false],
    ['the service is down until the next run', true],
  ])('%s: the service holds the period with its end', async (_name, down) => {
    await signIn('A');
    await layoutReads();
    openInactivityPeriod(700);
    await advance(0);
    const start = '2025-03-04T09:48:20.000Z';
    expect(service.periods.get(start)).toEqual({ who: 'A', endedAt: null });
    await advance(60_000);
    if (down) service.down.add('periods');
    const [, handOver] = updateEnds[2];
    await handOver();
    expect(service.periods.get(start)?.endedAt ?? null).toBe(down ? null : '2025-03-04T10:01:00.000Z');

    service.down.clear();
    await nextStart();
    await advance(0);
    expect(service.periods.get(start)).toEqual({ who: 'A', endedAt: '2025-03-04T10:01:00.000Z' });
  });
});

describe('closed breaks across a refused token renewal', () => {
  it.each<[string, Who, boolean]>([
    ['the same employee signs in again: the break is sent', 'A', true],
    ['another employee signs in: nothing of it is sent', 'B', false],
  ])('%s', async (_name, next, sent) => {
    await signIn('A');
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
    service.down.add('periods');
    openInactivityPeriod(900);
    closeInactivityPeriod(0);
    await advance(0);
    expect(useInactivityStore.getState().queue).toHaveLength(1);

    localStorage.setItem('access_token', tokenFor('A', 30)); // close to expiry: the next request renews it
    service.refreshRefused = true;
    await act(() => useClockStore.getState().fetchStatus());
    expect(useAuthStore.getState().isAuthenticated).toBe(false);

    service.down.clear();
    service.refreshRefused = false;
    await signIn(next);
    await act(() => fetchInactivityPolicy());
    await advance(0);
    const start = '2025-03-04T09:45:00.000Z';
    expect(service.periods.get(start)).toEqual(sent ? { who: 'A', endedAt: '2025-03-04T10:00:00.000Z' } : undefined);
    expect([...service.periods.values()].filter((p) => p.who === 'B')).toEqual([]);
  });
});

describe('what a stopping tracking run could not send', () => {
  // Each loop with the period of its uploads.
  const runs: [string, () => Stop, 'app-usage' | 'activity-samples', number][] = [
    ['application usage', startAppUsage, 'app-usage', 30 * 60_000],
    ['activity samples', startFrozenScreenDetector, 'activity-samples', 5 * 60_000],
  ];
  /** Every post of a loop's uploads, in order: who sent it and its items. */
  const posts = (route: string) =>
    fake.requests
      .filter((r) => r.url.endsWith(`/desktop-tracking/me/${route}`))
      .map((r) => ({ who: sender(r), items: Object.values(r.bodyJson() as Record<string, unknown[]>)[0] }));
  let n = 0;
  /** Ten minutes in which the window in front changes every minute. */
  const tenMinutes = async () => {
    for (let i = 0; i < 10; i++) {
      n += 1;
      fake.on('get_active_window_info', () => ({ app_name: 'Editor', title: `doc ${n}`, process_id: 7 }));
      await advance(60_000);
    }
  };
  const oneRun = async (start: () => Stop) => {
    const stop = start();
    await advance(60_000);
    await act(() => stop());
  };

  it.each(runs)("%s: a last send answered 503 goes with the same employee's next upload, never another's", async (_name, start, route) => {
    await signIn('A');
    service.down.add(route);
    const stop = start();
    await tenMinutes();
    await act(() => stop());
    const refused = posts(route).at(-1)!;
    expect(refused.who).toBe('A');
    expect(refused.items.length).toBeGreaterThanOrEqual(10);
    service.down.clear();

    await act(() => useAuthStore.getState().logout());
    await signIn('B');
    const fromB = posts(route).length;
    await oneRun(start);
    for (const post of posts(route).slice(fromB)) {
      expect(post.who).toBe('B');
      expect(post.items).not.toEqual(expect.arrayContaining([refused.items[0]]));
    }

    await act(() => useAuthStore.getState().logout());
    await signIn('A');
    const fromA = posts(route).length;
    await oneRun(start);
    const next = posts(route).slice(fromA);
    expect(next.map((p) => p.who)).toEqual(['A']);
    expect(next[0].items).toEqual(expect.arrayContaining(refused.items));
  });

  it.each(runs)('%s: an upload still in flight when its run stops is not lost', async (_name, start, route, period) => {
    await signIn('A');
    const stop = start();
    await tenMinutes();
    service.down.add(route);
    const release = service.hold(`POST /desktop-tracking/me/${route}`);
    await advance(period - ((10 * 60_000) % period)); // the next periodic upload goes out, to be refused
    service.down.clear();
    const inFlight = posts(route).at(-1)!;
    expect(inFlight.items.length).toBeGreaterThan(0);
    await act(() => stop());
    release();
    await advance(0);

    const from = posts(route).length;
    await oneRun(start);
    const next = posts(route).slice(from);
    expect(next.map((p) => p.who)).toEqual(['A']);
    expect(next[0].items).toEqual(expect.arrayContaining(inFlight.items));
  });
});

describe('the last sends when the program ends for an update', () => {
  it.each(updateEnds)('%s: 20 minutes of usage reach the service before the program goes', async (_name, end) => {
    useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), appUsage: { enabled: true } }, loaded: true });
    await signIn('A');
    await layoutReads();
    render(<DesktopTracking />);
    await advance(20 * 60_000);
    expect(service.usage).toEqual([]);
    await end();
    expect(service.usage.map((u) => [u.who, u.segments[0].durationSeconds])).toEqual([['A', 20 * 60]]);
  });
});

/** The segments of `who` that the service received, each post's in order. */
const usageOf = (who: Who) => service.usage.filter((u) => u.who === who).flatMap((u) => u.segments);
const seconds = (segments: { durationSeconds: number }[]) => segments.reduce((n, seg) => n + seg.durationSeconds, 0);

/** Application usage on, a new application in front every 2 minutes from now. */
function usageEveryTwoMinutes(): number {
  const t0 = Date.now();
  fake.on('get_active_window_info', () => ({ app_name: `App ${Math.floor((Date.now() - t0) / 120_000)}`, title: 'work', process_id: 7 }));
  useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), appUsage: { enabled: true } }, loaded: true });
  return t0;
}

describe("20 minutes of usage whose last send never gets an answer", () => {
  const ends: [string, () => Promise<void>][] = [
    ["Update Now's restart", async () => {
      fake.on('install_update_silently', () => null);
      windowsUA();
      void installUpdate(async () => update());
      await advance(6_000);
      expect(fake.callsOf('restart_app')).toHaveLength(1);
    }],
    ['Clock Out & Close', async () => {
      void clockOutAndClose();
      await advance(10_000);
      expect(fake.callsOf('shell|window_destroy')).toHaveLength(1);
    }],
    ['no way out: the program is ended from outside', async () => {}],
  ];

  it.each(ends)("%s: the employee's next run delivers them, once", async (_name, end) => {
    const t0 = usageEveryTwoMinutes();
    await signIn('A');
    await layoutReads();
    render(<DesktopTracking />);
    await advance(20 * 60_000);
    service.unreachable.add('POST /desktop-tracking/me/app-usage');
    await end();
    processGone();
    expect(service.usage).toEqual([]);

    service.unreachable.clear();
    await nextStart();
    if (!useAuthStore.getState().isAuthenticated) await signIn('A');
    render(<DesktopTracking />);
    await advance(0);
    const firstRun = () => usageOf('A').filter((seg) => Date.parse(seg.startedAt) < t0 + 20 * 60_000);
    expect(seconds(firstRun())).toBe(20 * 60);
    expect(new Set(firstRun().map((seg) => seg.startedAt)).size).toBe(10);

    // Answered once, they are not sent again: not by the next upload, not by the next stop.
    await advance(31 * 60_000);
    cleanup();
    await advance(0);
    expect(firstRun()).toHaveLength(10);
  });
});

describe('a break in progress whose end the service refuses at a way out that closes the work', () => {
  const START = '2025-03-04T09:48:20.000Z';
  const END = '2025-03-04T10:01:00.000Z';
  const ways: [string, () => Promise<void>][] = [
    ['Sign Out', () => act(() => useAuthStore.getState().logout())],
    ['Clock Out & Close', async () => {
      void clockOutAndClose();
      await advance(10_000);
      expect(fake.callsOf('shell|window_destroy')).toHaveLength(1);
      processGone();
      await nextStart();
    }],
  ];
  const cases = ways.flatMap(([way, leave]) => [
    [way, 'the same employee', leave, 'A'],
    [way, 'another employee', leave, 'B'],
  ] as [string, string, () => Promise<void>, Who][]);

  it.each(cases)('%s, then %s signs in', async (_way, _who, leave, next) => {
    await signIn('A');
    await layoutReads();
    openInactivityPeriod(700);
    await advance(60_000);
    expect(service.periods.get(START)).toEqual({ who: 'A', endedAt: null });
    service.down.add('periods');
    await leave();
    expect(service.clockOuts).toEqual(['A']);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    service.down.clear();

    await signIn(next);
    await layoutReads();
    await advance(0);
    expect(service.periods.get(START)).toEqual({ who: 'A', endedAt: next === 'A' ? END : null });
    expect([...service.periods.values()].filter((p) => p.who === 'B')).toEqual([]);
    if (next === 'A') return;

    // Kept through the other employee's session for the employee it belongs to.
    await act(() => useAuthStore.getState().logout());
    await signIn('A');
    await layoutReads();
    await advance(0);
    expect(service.periods.get(START)).toEqual({ who: 'A', endedAt: END });
  });
});

describe('a closed break whose send is refused when the program is ended from outside', () => {
  it("goes with the employee's next session, never another's", async () => {
    await signIn('A');
    await layoutReads();
    service.down.add('periods');
    openInactivityPeriod(900);
    await advance(60_000);
    closeInactivityPeriod(0);
    await advance(0);
    processGone();
    service.down.clear();

    await nextStart();
    await signIn('B');
    await layoutReads();
    await advance(0);
    expect(service.periods.size).toBe(0);
    await act(() => useAuthStore.getState().logout());
    await signIn('A');
    await layoutReads();
    await advance(0);
    expect([...service.periods.entries()]).toEqual([['2025-03-04T09:45:00.000Z', { who: 'A', endedAt: '2025-03-04T10:01:00.000Z' }]]);
  });
});

describe('the system ends the program', () => {
  const answers = () => fake.callsOf('shell|program_ending_done').length;
  const end = (payload: unknown = { reason: 'signal', signal: 15 }) => act(() => fake.emit('system://program-ending', payload));

  beforeEach(async () => {
    await listenForProgramEnding();
  });

  it.each<[string, boolean, boolean]>([
    ['the service answers the last sends; without "Remember me"', false, false],
    ['the service answers nothing more; with "Remember me"', true, true],
  ])('%s: held work sent or kept, the break ended, nothing of the work closed, then the answer', async (_name, unanswered, remember) => {
    if (remember) localStorage.setItem('remember_me', '1');
    const t0 = usageEveryTwoMinutes();
    await signIn('A');
    await layoutReads();
    render(<DesktopTracking />);
    await advance(10 * 60_000);
    openInactivityPeriod(100);
    await advance(60_000);
    const start = new Date(t0 + 10 * 60_000 - 100_000).toISOString();
    const endedAt = new Date(t0 + 11 * 60_000).toISOString();
    if (unanswered) {
      service.unreachable.add('POST /desktop-tracking/me/app-usage');
      service.unreachable.add('POST /desktop-inactivity/me/periods');
    }
    await end();
    await advance(unanswered ? 2_999 : 0);
    expect(answers()).toBe(unanswered ? 0 : 1);
    await advance(1);
    expect(answers()).toBe(1);
    const after = fake.calls.findIndex((c) => c.cmd === 'shell|program_ending_done');
    expect(fake.calls.slice(after + 1).filter((c) => c.cmd === 'shell|http_fetch')).toEqual([]);

    // Nothing of the employee's work is closed, and the tokens stay as stored.
    expect(service.clockOuts).toEqual([]);
    expect(service.timer.running).toBe('1');
    expect(localStorage.getItem('access_token')).not.toBeNull();
    expect(localStorage.getItem('update_restart')).toBeNull();
    if (!unanswered) {
      expect(seconds(usageOf('A'))).toBe(11 * 60);
      expect(service.periods.get(start)).toEqual({ who: 'A', endedAt });
    }
    processGone();

    service.unreachable.clear();
    await nextStart();
    expect(useAuthStore.getState().isAuthenticated).toBe(remember);
    if (remember) {
      expect(useClockStore.getState().isClockedIn).toBe(true);
      expect(useTaskTimerStore.getState().activeTaskId).toBe('1');
    } else {
      await signIn('A');
      await layoutReads();
    }
    render(<DesktopTracking />);
    await advance(0);
    expect(seconds(usageOf('A').filter((seg) => Date.parse(seg.startedAt) < t0 + 11 * 60_000))).toBe(11 * 60);
    expect(service.periods.get(start)).toEqual({ who: 'A', endedAt });
  });

  it('signed out, the answer comes at once and nothing is sent', async () => {
    await end({ reason: 'shutdown' });
    await advance(0);
    expect(answers()).toBe(1);
    expect(fake.requests).toEqual([]);
  });

  it('a second event while the first runs is answered once the first has ended', async () => {
    usageEveryTwoMinutes();
    await signIn('A');
    await layoutReads();
    render(<DesktopTracking />);
    await advance(10 * 60_000);
    const release = service.hold('POST /desktop-tracking/me/app-usage');
    await end({ reason: 'session-end' });
    await advance(1_000);
    await end({ reason: 'session-end' });
    await advance(1_000);
    expect(answers()).toBe(0);
    release();
    await advance(0);
    expect(answers()).toBe(2);
    expect(fake.requests.filter((r) => r.url.endsWith('/desktop-tracking/me/app-usage'))).toHaveLength(1);
  });
});

describe('the system ends the program while the helper downloads the update', () => {
  // The hand-over has written the restart's mark and the helper has not answered; the employee
  // signed in without "Remember me". The helper installs the release afterwards and whoever is at
  // the computer starts it well within the mark's 10 minutes.
  const ends: [string, unknown][] = [
    ['a log-off', { reason: 'session-end' }],
    ['a shut-down', { reason: 'shutdown' }],
    ['a signal', { reason: 'signal', signal: 15 }],
  ];
  const answers: [string, boolean][] = [
    ['the helper never answers', false],
    ['"installing" comes back during the ending', true],
  ];
  const cases = helperHandOvers.flatMap(([via, start]) =>
    ends.flatMap(([end, payload]) => answers.map(([answer, installing]) => [via, end, answer, start, payload, installing] as const)),
  );

  it.each(cases)('%s, %s, %s: the installed release starts at the sign-in screen', async (_via, _end, _answer, startHandOver, payload, installing) => {
    await listenForProgramEnding();
    await signIn('A');
    await layoutReads();
    let helperAnswers!: (result: string) => void;
    fake.on('install_update_silently', () => new Promise<string>((resolve) => (helperAnswers = resolve)));
    windowsUA();
    startHandOver();
    await advance(0);
    expect(fake.callsOf('install_update_silently')).toHaveLength(1);
    expect(localStorage.getItem('update_restart')).not.toBeNull();

    await act(() => fake.emit('system://program-ending', payload));
    if (installing) helperAnswers('installing');
    await advance(PROGRAM_ENDING_WORK_MS);
    expect(fake.callsOf('shell|program_ending_done')).toHaveLength(1);
    expect(localStorage.getItem('update_restart')).toBeNull();
    processGone();

    await advance(3 * 60_000);
    await nextStart('1.1.0');
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(localStorage.getItem('access_token')).toBeNull();
  });
});
