import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from '@testing-library/react';
import { useAuthStore } from '../src/stores/auth';
import { useClockStore } from '../src/stores/clock';
import { closeInactivityPeriod, openInactivityPeriod, useInactivityStore } from '../src/stores/inactivity';
import { defaultDesktopConfig, useDesktopConfigStore } from '../src/stores/desktopConfig';
import { DesktopTracking } from '../src/tracking/DesktopTracking';
import { resetTrackingModuleState } from '../src/tracking/loops';
import type { FakeHttpRequest } from '../src/shell/fake';
import { apiPath, employeeTokens, fail, ok, serve, type Who } from './helpers';
import { mountSignedIn, processGone, startAgain } from './restart';

// What is open when the program is ended without any way out (a kill, a crash, the display
// gone): the usage segment in front and a break in progress. The page is gone at an instant;
// the next start is a fresh page on the local storage that instant left.

const T0 = Date.parse('2025-03-04T10:00:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();
const advance = async (ms: number) => {
  await act(() => vi.advanceTimersByTimeAsync(ms));
};
const tokens = employeeTokens();

interface Segment { appName: string; windowTitle: string; startedAt: string; endedAt: string; durationSeconds: number }
interface Period { startedAt: string; endedAt: string | null }

/** The service: what reaches it of usage and periods, per employee; `gone` loses every request. */
function theService() {
  const s = {
    usage: [] as { who: Who; segments: Segment[] }[],
    periods: [] as { who: Who; periods: Period[] }[],
    periodsDown: false,
    gone: false,
    /** Paths whose requests never get an answer. */
    unanswered: new Set<string>(),
  };
  const who = (req: FakeHttpRequest) => tokens.ownerOf(req.header('authorization')?.replace(/^Bearer /, '') ?? '');
  const as = (answer: (w: Who, req: FakeHttpRequest) => ReturnType<typeof ok>) => (req: FakeHttpRequest) => {
    const w = who(req);
    return w ? answer(w, req) : fail(401, 'UNAUTHORIZED', 'no session');
  };
  const routes = serve({
    'GET /auth/me': as((w) => ok({ id: w, employee: { id: `e-${w}` } })),
    'GET /attendance/me/today': ok({ clock_in: iso(T0), clock_out: null, session_clock_in: iso(T0), sessions: [{ clock_in: iso(T0), clock_out: null }] }),
    'POST /attendance/me/clock-out': ok({ total_hours: 1 }),
    'GET /desktop-inactivity/me/policy': ok({ inactivity: { enabled: true } }),
    'POST /desktop-inactivity/me/periods': as((w, req) => {
      if (s.periodsDown) return fail(503, 'DOWN', 'down');
      s.periods.push({ who: w, periods: (req.bodyJson() as { periods: Period[] }).periods });
      return ok({ trackingEnabled: true });
    }),
    'POST /desktop-tracking/me/app-usage': as((w, req) => {
      s.usage.push({ who: w, segments: (req.bodyJson() as { segments: Segment[] }).segments });
      return ok({});
    }),
  });
  fake.http((req) => (s.gone || s.unanswered.has(apiPath(req)) ? new Promise(() => {}) : routes(req)));
  return s;
}

let service: ReturnType<typeof theService>;
/** The window in front; `front` changes it. */
let front = { app_name: 'Editor', title: 'notes', process_id: 7 };

const segmentsOf = (who: Who) => service.usage.filter((u) => u.who === who).flatMap((u) => u.segments);
/** Every end of a period with `start` that reached the service from `who`, in order. */
const endsOf = (who: Who, start: string) =>
  service.periods.filter((p) => p.who === who).flatMap((p) => p.periods).filter((p) => p.startedAt === start).map((p) => p.endedAt);

async function signIn(who: Who): Promise<void> {
  localStorage.setItem('tenant_id', 'demo');
  await act(() => useAuthStore.getState().finishSignIn({ accessToken: tokens.tokenFor(who), refreshToken: `r-${who}` }));
  await layout();
}

/** The signed-in layout: the attendance, the policy, the tracking controller. */
const layout = () => mountSignedIn(<DesktopTracking />);

/**
 * The process is killed now: no way out runs, nothing reaches the service from here on, and the
 * local storage stays as it stood at this instant. Then the program starts again, a fresh page on
 * that storage ("Remember me" on: the employee's session goes on).
 */
async function killAndStartAgain(): Promise<void> {
  service.gone = true;
  await processGone();
  service.gone = false;
  await startAgain();
  if (useAuthStore.getState().isAuthenticated) await layout();
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  resetTrackingModuleState();
  tokens.clear();
  service = theService();
  front = { app_name: 'Editor', title: 'notes', process_id: 7 };
  fake.on('get_active_window_info', () => front);
  useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), appUsage: { enabled: true } }, loaded: true });
  localStorage.setItem('remember_me', '1');
});

describe('what is open when the program is killed', () => {
  // Each case: what happens before the kill, the windows and the break that were open then.
  // `kill` is the instant of the kill (ms after clock-in); each window is [title, from, to]
  // with `to` the kill for the one still in front.
  const BREAK_START = iso(T0 + 20_000);
  const cases: [string, () => Promise<void>, [string, number][], boolean][] = [
    ['81 s in one window', () => advance(81_000), [['notes', 0]], false],
    ['81 s in one window, killed 4.9 s after a sample', () => advance(79_900), [['notes', 0]], false],
    ['a window change, then 81 s in the new one', async () => {
      await advance(32_500);
      front = { ...front, title: 'mail' };
      await advance(81_000);
    }, [['notes', 0], ['mail', 35_000]], false],
    ['past the 30-minute upload', () => advance(31 * 60_000 + 2_000), [['notes', 0]], false],
    ['a break in progress, its start on the service', async () => {
      await advance(120_000);
      openInactivityPeriod(100);
      await advance(63_000);
    }, [['notes', 0]], true],
    ['a break in progress whose start never reached the service', async () => {
      service.periodsDown = true;
      await advance(120_000);
      openInactivityPeriod(100);
      await advance(63_000);
      service.periodsDown = false;
    }, [['notes', 0]], true],
    // Closed by the program itself, their sends never answered: the next start sends what is
    // held, and nothing closes them a second time.
    ['a clock-out whose last sends get no answer', async () => {
      await advance(120_000);
      openInactivityPeriod(100);
      await advance(61_000);
      service.unanswered.add('/desktop-tracking/me/app-usage');
      service.periodsDown = true;
      await act(() => useClockStore.getState().clockOut());
      await advance(2_000);
      service.unanswered.clear();
      service.periodsDown = false;
    }, [['notes', 0]], true],
  ];

  /** What reached the service of the killed run's windows: each title's seconds and how often its start came. */
  const delivered = (who: Who, killAt: number) => {
    const segs = segmentsOf(who).filter((s) => Date.parse(s.startedAt) < killAt);
    const titles = new Map<string, number>();
    for (const s of segs) titles.set(s.windowTitle, (titles.get(s.windowTitle) ?? 0) + s.durationSeconds);
    return { titles, starts: segs.map((s) => s.startedAt), last: segs.filter((s) => Date.parse(s.endedAt) <= killAt).at(-1) };
  };

  const expectDelivered = (who: Who, killAt: number, windows: [string, number][], hadBreak: boolean) => {
    const { titles, starts, last } = delivered(who, killAt);
    expect(new Set(starts).size).toBe(starts.length); // each segment once
    for (const [i, [title, from]] of windows.entries()) {
      const to = windows[i + 1]?.[1] ?? killAt;
      const seconds = titles.get(title) ?? 0;
      if (i + 1 < windows.length) expect(seconds).toBe((to - from) / 1000);
      else {
        // Closed where the killed run last saw it: within one sample period of the kill.
        expect(seconds).toBeGreaterThan((to - from - 5_000) / 1000);
        expect(seconds).toBeLessThanOrEqual((to - from) / 1000);
      }
    }
    expect(Date.parse(last!.endedAt)).toBeGreaterThan(killAt - 5_000);
    if (!hadBreak) return;
    const ends = endsOf(who, BREAK_START).filter((e) => e !== null);
    expect(ends).toHaveLength(1);
    expect(Date.parse(ends[0]!)).toBeGreaterThan(killAt - 5_000);
    expect(Date.parse(ends[0]!)).toBeLessThanOrEqual(killAt);
  };

  it.each(cases)('%s: the next start of the same employee sends it, closed where it was last seen, once', async (_name, before, windows, hadBreak) => {
    await signIn('A');
    await before();
    const killAt = Date.now() - T0;
    await killAndStartAgain();
    expect(useAuthStore.getState().user).toMatchObject({ id: 'A' });
    expectDelivered('A', T0 + killAt, windows.map(([t, from]) => [t, T0 + from]), hadBreak);

    // Sent once: neither the next upload nor the next clock-out sends any of it again.
    const sentOnce = JSON.stringify([delivered('A', T0 + killAt).starts, endsOf('A', BREAK_START)]);
    await advance(31 * 60_000);
    await act(() => useClockStore.getState().clockOut());
    await advance(0);
    expect(JSON.stringify([delivered('A', T0 + killAt).starts, endsOf('A', BREAK_START)])).toBe(sentOnce);
    expect(useInactivityStore.getState().open).toBeNull();
  });

  it.each(cases)("%s: another employee's start sends none of it; its owner's next session does", async (_name, before, windows, hadBreak) => {
    await signIn('A');
    await before();
    const killAt = Date.now() - T0;
    localStorage.removeItem('remember_me');
    await killAndStartAgain();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    const fromA = { usage: segmentsOf('A').length, periods: endsOf('A', BREAK_START).length };

    await signIn('B');
    await advance(31 * 60_000);
    await act(() => useClockStore.getState().clockOut());
    await act(() => useAuthStore.getState().logout());
    expect({ usage: segmentsOf('A').length, periods: endsOf('A', BREAK_START).length }).toEqual(fromA);
    expect(segmentsOf('B').every((s) => s.appName === 'Editor' && Date.parse(s.startedAt) >= Date.now() - 32 * 60_000)).toBe(true);
    expect(service.periods.filter((p) => p.who === 'B')).toEqual([]);

    await signIn('A');
    expectDelivered('A', T0 + killAt, windows.map(([t, from]) => [t, T0 + from]), hadBreak);
  });
});

describe('an ordinary day', () => {
  it('window changes, a break, the 30-minute upload and the clock-out send what they always sent, and leave nothing open', async () => {
    await signIn('A');
    await advance(120_000);
    front = { ...front, title: 'mail' };
    await advance(600_000);
    openInactivityPeriod(60);
    await advance(120_000);
    closeInactivityPeriod(0);
    await advance(30 * 60_000 - 840_000);
    front = { ...front, app_name: 'Browser', title: 'docs' };
    await advance(10 * 60_000);
    await act(() => useClockStore.getState().clockOut());
    await advance(0);

    const seg = (windowTitle: string, appName: string, from: number, to: number) =>
      ({ appName, windowTitle, isBrowser: appName === 'Browser', startedAt: iso(T0 + from), endedAt: iso(T0 + to), durationSeconds: (to - from) / 1000 });
    expect(service.usage).toEqual([
      { who: 'A', segments: [seg('notes', 'Editor', 0, 125_000), seg('mail', 'Editor', 125_000, 1_800_000)] },
      { who: 'A', segments: [seg('mail', 'Editor', 1_800_000, 1_800_000 + 5_000), seg('docs', 'Browser', 1_805_000, 2_400_000)] },
    ]);
    const breakStart = iso(T0 + 660_000);
    expect(service.periods).toEqual([
      { who: 'A', periods: [{ startedAt: breakStart, endedAt: null }] },
      { who: 'A', periods: [{ startedAt: breakStart, endedAt: iso(T0 + 840_000) }] },
    ]);
    expect(Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i)!).filter((k) => k.startsWith('open_for_employee'))).toEqual([]);

    // Nothing is left for the next start to send again.
    const sent = JSON.stringify([service.usage, service.periods]);
    await killAndStartAgain();
    await advance(0);
    expect(JSON.stringify([service.usage, service.periods])).toBe(sent);
  });
});
