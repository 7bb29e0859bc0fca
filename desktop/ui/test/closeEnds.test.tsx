import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook, render } from '@testing-library/react';
import { clockOutAndClose, useCloseToClockOut } from '../src/app/CloseDialog';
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
    heldClockIn: null as Promise<void> | null,
    releaseClockIn: () => {},
    /** The clock-in opens the session when it arrives; its reply is held until released. */
    holdClockIn() {
      s.heldClockIn = new Promise<void>((resolve) => (s.releaseClockIn = resolve));
    },
  };
  const answer = (req: FakeHttpRequest): FakeHttpReply => {
    switch (`${req.method} ${apiPath(req)}`) {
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
