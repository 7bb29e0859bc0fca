import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, renderHook, render, screen } from '@testing-library/react';
import { clockOutAndClose, useCloseToClockOut } from '../src/app/CloseDialog';
import { PageRoot } from '../src/app/PageRoot';
import { listenForProgramEnding } from '../src/lib/programEnding';
import { useUpdateRequiredStore } from '../src/stores/gates';
import { useAuthStore } from '../src/stores/auth';
import { useClockStore } from '../src/stores/clock';
import { defaultDesktopConfig, resetDesktopConfigModuleState, useDesktopConfigStore } from '../src/stores/desktopConfig';
import { DesktopTracking } from '../src/tracking/DesktopTracking';
import { resetTrackingModuleState } from '../src/tracking/loops';
import { installUpdate } from '../src/updates/installation';
import { check } from '../src/shell/updater';
import { resetTaskTimerModuleState } from '../src/stores/taskTimer';
import { apiPath, fail, noPositionService, ok, positionFixAfter, signedIn } from './helpers';
import type { FakeHttpReply, FakeHttpRequest } from '../src/shell/fake';

// The program's own ends, against a service that keeps the attendance session: what the page
// holds goes out, and nothing is left open, before the process goes.

const OPEN = '2025-03-04T09:00:00.000Z';
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

/** The attendance session and what reached the service, each request answered on arrival. */
function theService() {
  const s = {
    open: false,
    usage: [] as unknown[],
    /** The task whose timer runs on the service (one of `tasks`), or null. */
    timer: null as string | null,
    tasks: [] as { id: number; title: string }[],
    /** The desktop configuration the service sends (the service's defaults when null). */
    config: null as Record<string, unknown> | null,
    /** "METHOD /path" → how long the service takes before it handles such a request. */
    slow: new Map<string, number>(),
    heldClockIn: null as Promise<void> | null,
    releaseClockIn: () => {},
    /** The clock-in opens the session when it arrives; its reply is held until released. */
    holdClockIn() {
      s.heldClockIn = new Promise<void>((resolve) => (s.releaseClockIn = resolve));
    },
  };
  const answer = (req: FakeHttpRequest): FakeHttpReply => {
    const route = `${req.method} ${apiPath(req)}`;
    const stop = /^POST \/tasks\/([^/]+)\/time-entries\/stop$/.exec(route);
    if (stop) {
      if (s.timer !== stop[1]) return fail(400, 'NO_ACTIVE_TIMER', 'No running timer for this task');
      s.timer = null;
      return ok({ task_id: stop[1] });
    }
    switch (route) {
      case 'GET /tasks/me/active-timer':
        return ok(s.timer === null ? null : { task_id: s.timer, started_at: new Date(Date.now() - 60_000).toISOString(), is_project_task: false });
      case 'GET /tasks':
        return ok(req.url.includes('tab=my') ? s.tasks : []);
      case 'GET /desktop-tracking/me/config':
        return ok(s.config ?? {});
      case 'POST /attendance/me/clock-in':
        s.open = true;
        return ok({ clock_in: OPEN });
      case 'POST /attendance/me/clock-out':
        if (!s.open) return fail(400, 'NOT_CLOCKED_IN', 'Not clocked in');
        s.open = false;
        return ok({ total_hours: 1 });
      case 'GET /attendance/me/today':
        return ok(s.open ? { clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }] } : { sessions: [] });
      case 'POST /desktop-tracking/me/app-usage':
        s.usage.push(...(req.bodyJson() as { segments: unknown[] }).segments);
        return ok({});
      default:
        return ok({});
    }
  };
  fake.http(async (req) => {
    const takes = s.slow.get(`${req.method} ${apiPath(req)}`);
    if (takes) await new Promise((r) => setTimeout(r, takes));
    const reply = answer(req);
    if (apiPath(req) === '/attendance/me/clock-in' && s.heldClockIn) await s.heldClockIn;
    return reply;
  });
  return s;
}

let service: ReturnType<typeof theService>;
/** What the service had received when the process went, keyed by how it went. */
let atTheEnd: { how: string; usage: number; open: boolean } | null;

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
  resetTaskTimerModuleState();
  resetTrackingModuleState();
  resetDesktopConfigModuleState();
  signedIn();
  useAuthStore.setState({ user: { id: 'u1' }, isAuthenticated: true });
  service = theService();
  atTheEnd = null;
  const end = (how: string) => () => {
    atTheEnd ??= { how, usage: service.usage.length, open: service.open };
    return new Promise(() => {});
  };
  fake.on('shell|window_destroy', end('window closed')).on('restart_app', end('restarted'));
  fake.on('shell|updater_download', () => null).on('shell|updater_install', () => null);
  fake.on('shell|updater_check', () => ({ rid: 7, version: '1.1.0', currentVersion: '1.0.26' }));
});

describe('an end of the program with application usage held', () => {
  it.each([
    { end: 'Clock Out & Close', how: 'window closed', go: () => clockOutAndClose() },
    { end: "Update Now's restart", how: 'restarted', go: () => installUpdate(check) },
  ])('$end: the service has the segments before the process goes', async ({ how, go }) => {
    let window = 0;
    fake.on('get_active_window_info', () => ({ app_name: `App ${Math.floor(window++ / 24)}`, title: 'work', process_id: 7, process_path: '' }));
    useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), appUsage: { enabled: true } }, loaded: true });
    service.open = true;
    useClockStore.setState({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.now() });
    render(<DesktopTracking />);
    await advance(20 * 60_000); // a new application every 2 minutes, nothing uploaded yet
    expect(service.usage).toEqual([]);

    void go();
    await advance(10_000);
    expect(atTheEnd).toMatchObject({ how });
    expect(atTheEnd?.usage).toBeGreaterThanOrEqual(10);
  });
});

describe('a window close while a clock-in is in flight', () => {
  it.each([
    { name: 'its reply landing within the wait', replyAfterMs: 1_000 },
    { name: 'its reply held past the wait', replyAfterMs: 60_000 },
  ])('$name: the dialog asks, and the program ends with no session open', async ({ replyAfterMs }) => {
    service.holdClockIn();
    void useClockStore.getState().clockIn().catch(() => {});
    await advance(0);
    expect(service.open).toBe(true);
    const { result } = renderHook(() => useCloseToClockOut());
    await advance(0);
    act(() => fake.emit('shell://close-requested'));
    setTimeout(() => service.releaseClockIn(), replyAfterMs);
    await advance(6_000);
    expect(atTheEnd).toBeNull();
    expect(result.current.open).toBe(true);

    act(() => result.current.confirm());
    await advance(20_000);
    expect(atTheEnd).toEqual({ how: 'window closed', usage: 0, open: false });
  });
});

describe('Clock Out & Close with a slow position fix', () => {
  afterEach(noPositionService);
  const clockOutBodies = () => fake.requests.filter((r) => apiPath(r) === '/attendance/me/clock-out').map((r) => r.bodyJson());

  it.each([
    { fix: 'at once', afterMs: 0, body: { lat: 52.5, lng: 13.4 } },
    { fix: 'after 4.5 s', afterMs: 4_500, body: null },
    { fix: 'never', afterMs: null, body: null },
  ])('a fix $fix: the service has the clock-out before the window goes', async ({ afterMs, body }) => {
    positionFixAfter(afterMs);
    service.open = true;
    useClockStore.setState({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.now() });
    void clockOutAndClose();
    await advance(20_000);
    expect(atTheEnd).toEqual({ how: 'window closed', usage: 0, open: false });
    expect(clockOutBodies()).toEqual([body]);
  });

  it('an ordinary clock-out still waits 6 s for the fix', async () => {
    positionFixAfter(5_000);
    service.open = true;
    useClockStore.setState({ isClockedIn: true, clockInTime: OPEN, clockInMs: Date.now() });
    void useClockStore.getState().clockOut();
    await advance(6_000);
    expect(clockOutBodies()).toEqual([{ lat: 52.5, lng: 13.4 }]);
  });
});

describe('a close of the window while a way out runs', () => {
  const TASK = { id: 11, title: 'Payroll export' };
  const USAGE = 'POST /desktop-tracking/me/app-usage';
  const STOP = `POST /tasks/${TASK.id}/time-entries/stop`;
  const CLOCK_OUT = 'POST /attendance/me/clock-out';
  const sent = (route: string) => fake.requests.filter((r) => `${r.method} ${apiPath(r)}` === route).length;
  const closes = () => fake.callsOf('shell|window_destroy').length;
  const closeTheWindow = () => act(() => fake.emit('shell://close-requested'));
  /** The service's side when the page ended the program, and how it did. */
  let gone: { how: string; usage: number; open: boolean; timer: string | null; signedIn: boolean } | null;

  /**
   * The whole page, signed in, clocked in or not on the service, a task's timer running when
   * clocked in (the window is the mini bar), and twenty minutes of application usage held.
   */
  async function atWork(clockedIn: boolean) {
    gone = null;
    const end = (how: string) => () => {
      gone ??= { how, usage: service.usage.length, open: service.open, timer: service.timer, signedIn: localStorage.getItem('access_token') !== null };
      return new Promise(() => {});
    };
    fake.on('shell|window_destroy', end('window closed')).on('restart_app', end('restarted')).on('shell|program_ending_done', end('the system told'));
    let window = 0;
    fake.on('get_active_window_info', () => ({ app_name: `App ${Math.floor(window++ / 24)}`, title: 'work', process_id: 7, process_path: '' }));
    service.config = { appUsage: { enabled: true } };
    service.tasks = [TASK];
    service.open = clockedIn;
    service.timer = clockedIn ? String(TASK.id) : null;
    sessionStorage.setItem('session_active', '1');
    useAuthStore.setState({ isLoading: false, loadUser: async () => {} });
    render(<PageRoot />);
    await advance(20 * 60_000);
    expect(useClockStore.getState().isClockedIn).toBe(clockedIn);
    expect(screen.queryByRole('button', { name: 'Expand' }) !== null).toBe(clockedIn);
    expect(service.usage).toEqual([]);
  }

  async function clockOutAndCloseThenCloseAgain() {
    closeTheWindow();
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Clock Out & Close' }));
    await advance(1_000);
    closeTheWindow();
    await advance(500);
    expect(gone).toBeNull();
    expect(screen.getByRole('button', { name: 'Clocking out…' }).hasAttribute('disabled')).toBe(true);
  }

  it.each([
    { slowed: 'the usage upload', route: USAGE, ms: 4_000, gate: false },
    { slowed: "the timer's stop", route: STOP, ms: 2_500, gate: false },
    { slowed: 'the usage upload', route: USAGE, ms: 4_000, gate: true },
    { slowed: "the timer's stop", route: STOP, ms: 2_500, gate: true },
  ])('Clock Out & Close, a second close 1 s later, $slowed slowed (Update Required up: $gate): the clock-out reaches the service before the window goes, once', async ({ route, ms, gate }) => {
    service.slow.set(route, ms);
    await atWork(true);
    if (gate) {
      act(() => useUpdateRequiredStore.getState().setRequired({ minVersion: '1.1.0', currentVersion: '1.0.26', message: '' }));
      expect(screen.getByRole('alertdialog').textContent).toContain('Update Required');
    }
    await clockOutAndCloseThenCloseAgain();

    await advance(15_000);
    expect(gone).toMatchObject({ how: 'window closed', open: false, timer: null });
    expect(gone!.usage).toBeGreaterThanOrEqual(10);
    expect([sent(STOP), sent(CLOCK_OUT), closes()]).toEqual([1, 1, 1]);

    // Once the window was asked to go, a close passes straight through.
    closeTheWindow();
    await advance(0);
    expect([sent(CLOCK_OUT), closes()]).toEqual([1, 2]);
  });

  it.each([
    {
      way: 'a sign-out, its clock-out slowed',
      clockedOut: true,
      route: CLOCK_OUT,
      ms: 2_000,
      start: () => void useAuthStore.getState().logout(),
      // Over, the employee is signed out and clocked out: the close that waited closes at once.
      end: { how: 'window closed', open: false, timer: null, signedIn: false },
    },
    {
      way: "Update Now's restart, the usage upload slowed",
      route: USAGE,
      ms: 4_000,
      start: () => void installUpdate(check),
      // The same run for the employee: the session stays open, and the next start carries it on.
      end: { how: 'restarted', open: true, timer: String(TASK.id), signedIn: true },
      carried: true,
    },
    {
      way: "the system's end, the usage upload slowed",
      route: USAGE,
      ms: 2_000,
      start: () => {
        void listenForProgramEnding();
        return act(() => fake.emit('system://program-ending', { reason: 'signal', signal: 15 }));
      },
      end: { how: 'the system told', open: true, timer: String(TASK.id), signedIn: true },
    },
  ])('$way: a close 1 s in neither asks nor cuts it short; it goes with it', async ({ route, ms, start, end, clockedOut, carried }) => {
    service.slow.set(route, ms);
    await atWork(true);
    await advance(0);
    await start();
    await advance(1_000);
    closeTheWindow();
    await advance(500);
    expect(gone).toBeNull();
    expect(screen.queryByRole('dialog', { name: 'Clock out & close?' })).toBeNull();

    await advance(15_000);
    expect(screen.queryByRole('dialog', { name: 'Clock out & close?' })).toBeNull();
    expect(gone).toMatchObject(end);
    expect(gone!.usage).toBeGreaterThanOrEqual(10);
    expect(closes()).toBe(end.how === 'window closed' ? 1 : 0);
    expect(sent(CLOCK_OUT)).toBe(clockedOut ? 1 : 0);
    expect(localStorage.getItem('update_restart') !== null).toBe(!!carried);
  });

  it("a restart the shell refuses: the page goes on, and the close that waited asks as any close", async () => {
    service.slow.set(USAGE, 4_000);
    await atWork(true);
    fake.on('restart_app', () => {
      throw 'restart_app: could not start the program again';
    });
    void installUpdate(check);
    await advance(1_000);
    closeTheWindow();
    await advance(500);
    expect(screen.queryByRole('dialog', { name: 'Clock out & close?' })).toBeNull();

    await advance(10_000);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
    expect(screen.getByRole('dialog', { name: 'Clock out & close?' })).toBeTruthy();
    expect([closes(), sent(CLOCK_OUT)]).toEqual([0, 0]);
    expect(localStorage.getItem('update_restart')).toBeNull();
  });

  it('a close with no way out under way, clocked in, asks first', async () => {
    await atWork(true);
    closeTheWindow();
    await advance(0);
    expect(screen.getByRole('dialog', { name: 'Clock out & close?' })).toBeTruthy();
    expect(closes()).toBe(0);
  });
});
