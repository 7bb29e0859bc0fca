import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { IdleWarning, POLL_MS } from '../../src/controllers/IdleWarning';
import { useAuthStore } from '../../src/stores/auth';
import { useClockStore } from '../../src/stores/clock';
import { CompactClockCard } from '../../src/home/CompactClockCard';
import { BREAK_READ_MS } from '../../src/home/breakSummary';
import { trySilentUpdate } from '../../src/updates/SilentUpdater';
import type { FakeHttpRequest } from '../../src/shell/fake';
import { jwt, ok, serve } from '../helpers';
import { mountSignedIn, processGone, startAgain } from '../restart';
// Loaded up front: the page imports it on first use.
import '../../src/shell/updater';

// The breaks of one absence as the service ends up holding them, with the real idle check, the
// real stores and the program's own ends between: the native idle time is the computer's, so it
// runs on across a restart of the program.

const T0 = Date.parse('2025-03-04T10:00:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
/** Lets the fake clock run to `ms` after T0. */
const advanceTo = (ms: number) => advance(T0 + ms - Date.now());
const logs = () => fake.callsOf('append_log').map((a) => String(a.message).replace('[renderer] ', ''));

/** The employee's last input; null while the employee is at the computer. */
let awaySince: number | null = null;
const idleNow = () => (awaySince === null ? 0 : Math.floor((Date.now() - awaySince) / 1000));

/**
 * The service: one attendance session, and the periods keyed by their start as the service keeps
 * them (an end sent again replaces the one held, an open one sent again changes nothing). `gone`:
 * no request reaches it.
 */
function theService(policy: unknown) {
  const s = {
    clockedIn: true,
    periods: new Map<string, string | null>(),
    /** Every end sent, in order, for each start. */
    sent: new Map<string, (string | null)[]>(),
    gone: false,
  };
  const today = () =>
    s.clockedIn
      ? ok({ clock_in: iso(T0), clock_out: null, session_clock_in: iso(T0), sessions: [{ clock_in: iso(T0), clock_out: null }] })
      : ok({ clock_in: iso(T0), clock_out: iso(T0 + 1), sessions: [{ clock_in: iso(T0), clock_out: iso(T0 + 1), close_reason: 'idle' }] });
  const routes = serve({
    'GET /auth/me': ok({ id: 'A', employee: { id: 'e-A' } }),
    'GET /attendance/me/today': () => today(),
    'GET /attendance/shift': ok({ start_time: '09:00', end_time: '18:00', break_minutes: 60, is_off: false }),
    'GET /attendance/me/logs': ok({ logs: [], shift_schedule: [], holidays: [] }),
    'GET /attendance/me/last-biometric-punch': ok(null),
    'POST /attendance/me/clock-out': () => ((s.clockedIn = false), ok({ total_hours: 1 })),
    'POST /attendance/me/clock-in': () => ((s.clockedIn = true), ok({ clock_in: iso(Date.now()) })),
    'GET /desktop-inactivity/me/policy': ok(policy),
    'POST /desktop-inactivity/me/periods': (req) => {
      for (const p of (req.bodyJson() as { periods: { startedAt: string; endedAt: string | null }[] }).periods) {
        s.sent.set(p.startedAt, [...(s.sent.get(p.startedAt) ?? []), p.endedAt]);
        if (!s.periods.has(p.startedAt) || p.endedAt !== null) s.periods.set(p.startedAt, p.endedAt);
      }
      return ok({ trackingEnabled: true });
    },
    'GET /desktop-inactivity/me/periods': () =>
      ok([...s.periods].map(([started, ended], i) => ({ id: i + 1, started_at: started, ended_at: ended, final_status: ended ? 'pending' : 'active' }))),
  });
  fake.http((req: FakeHttpRequest) => (s.gone ? new Promise(() => {}) : routes(req)));
  return s;
}

let service: ReturnType<typeof theService>;

/** The parts of the signed-in layout that keep breaks: the attendance, the policy, the idle check. */
const layout = () => mountSignedIn(<IdleWarning />);

async function signIn(): Promise<void> {
  localStorage.setItem('tenant_id', 'demo');
  await act(() => useAuthStore.getState().finishSignIn({ accessToken: jwt(24 * 3600, { sub: 'A' }), refreshToken: 'r-A' }));
  await layout();
}

/** The process killed at this instant, then the program started again ("Remember me" is on). */
async function killAndStartAgain(): Promise<void> {
  service.gone = true;
  await processGone();
  service.gone = false;
  await startAgain();
  await layout();
}

/** The silent updater hands a release to the helper, which ends the program and starts it again. */
async function updateAndStartAgain(): Promise<void> {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64)');
  fake.on('shell|updater_check', () => ({ rid: 7, version: '1.1.0', currentVersion: '1.0.26' }));
  fake.on('install_update_silently', () => 'installing');
  await act(() => trySilentUpdate());
  await processGone();
  fake.on('shell|app_version', () => '1.1.0');
  await startAgain();
  await layout();
}

/** The service's breaks, by start, each with its start and end in ms. */
const breaksHeld = () =>
  [...service.periods]
    .map(([start, end]) => ({ start: Date.parse(start), end: end === null ? null : Date.parse(end) }))
    .sort((a, b) => a.start - b.start);

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  awaySince = null;
  fake.on('get_idle_state', () => ({ idleSeconds: idleNow(), hookState: 'healthy', genuineSeen: true }));
  fake.on('get_idle_time', () => idleNow());
  localStorage.setItem('remember_me', '1');
});

describe('one absence, one break', () => {
  // A workspace without idle clock-out: the employee stays clocked in through the absence.
  const LEFT = 60_000;
  // The next start comes at another point of a second than the polls before it.
  const RESTART = LEFT + 900_437;
  const ABSENCE_S = 2_101;

  it.each<[string, () => Promise<void>]>([
    ['no restart', async () => {}],
    ['a kill 15 min in', killAndStartAgain],
    ["an update's restart 15 min in", updateAndStartAgain],
  ])('an absence of 35 min with %s, the employee still away at the next start: its breaks do not overlap and hold it once', async (_name, restart) => {
    service = theService({ inactivity: { enabled: true, timeoutSeconds: 600 }, idleClockOut: { enabled: false } });
    await signIn();
    await advanceTo(LEFT);
    awaySince = Date.now();
    await advanceTo(RESTART);
    await restart();
    expect(useClockStore.getState().isClockedIn).toBe(true);
    await advanceTo(LEFT + ABSENCE_S * 1000);
    awaySince = null;
    await advance(2 * POLL_MS);

    const breaks = breaksHeld();
    expect(breaks.every((b) => b.end !== null)).toBe(true);
    for (const [i, b] of breaks.entries()) if (i > 0) expect(b.start).toBeGreaterThanOrEqual(breaks[i - 1].end!);
    expect(breaks[0].start - (T0 + LEFT)).toBeGreaterThanOrEqual(0);
    expect(breaks[0].start - (T0 + LEFT)).toBeLessThan(1_000);
    // As without a restart: from the absence's beginning (idle in whole seconds) to the first
    // poll after the return.
    const heldSeconds = breaks.reduce((sum, b) => sum + (b.end! - b.start), 0) / 1000;
    expect(heldSeconds).toBeGreaterThan(ABSENCE_S - 1);
    expect(heldSeconds).toBeLessThanOrEqual(ABSENCE_S + POLL_MS / 1000);
  });
});

describe('a break of 4 hours or more', () => {
  // A workspace that records breaks and clocks an idle employee out after 10 minutes: the break
  // stays open across the automatic clock-out until the employee is back or the program ends.
  const LEFT = 60_000;
  const H = 3_600_000;

  // Each case: the break's length, what ends it, and how far from that moment its end may lie.
  const back = async () => {
    awaySince = null;
  };
  it.each<[string, string, number, () => Promise<void>, number]>([
    ['3 h', "the employee's return", 3 * H, back, POLL_MS],
    ['4 h 30 min', "the employee's return", 4.5 * H, back, POLL_MS],
    ['3 h', 'a kill and the next start', 3 * H, killAndStartAgain, -5_000],
    ['4 h 30 min', 'a kill and the next start', 4.5 * H, killAndStartAgain, -5_000],
  ])('a break of %s ended by %s reaches the service with its end, once', async (_l, _e, length, end, within) => {
    service = theService({ inactivity: { enabled: true, timeoutSeconds: 600 } });
    await signIn();
    await advanceTo(LEFT);
    awaySince = Date.now();
    await advanceTo(LEFT + 15 * 60_000);
    expect(useClockStore.getState().isClockedIn).toBe(false); // the automatic clock-out
    await advanceTo(LEFT + length);
    await end();
    await advance(3 * POLL_MS);

    const [held, ...others] = breaksHeld();
    expect(others).toEqual([]);
    expect(held.start - (T0 + LEFT)).toBeGreaterThanOrEqual(0);
    expect(held.start - (T0 + LEFT)).toBeLessThan(1_000);
    const endsAt = T0 + LEFT + length;
    expect(held.end).not.toBeNull();
    expect(held.end! - endsAt).toBeGreaterThanOrEqual(Math.min(0, within));
    expect(held.end! - endsAt).toBeLessThanOrEqual(Math.max(0, within));
    expect(service.sent.get(iso(held.start))!.filter((e) => e !== null)).toHaveLength(1);
    expect(logs().filter((l) => l.includes('past the break window'))).toHaveLength(length >= 4 * H ? 1 : 0);

    // The home card counts the break as it stands on the service: over, not going on.
    render(<CompactClockCard />);
    await advance(0);
    const shown = screen.getByText(/today$/).textContent;
    expect(shown).toMatch(/^Break /);
    await advance(BREAK_READ_MS + 60_000);
    expect(screen.getByText(/today$/).textContent).toBe(shown);
  });
});
