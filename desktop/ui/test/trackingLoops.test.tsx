import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import {
  startAppUsage,
  startBlockedAppWatch,
  startFrozenScreenDetector,
  startPeriodicInputDetector,
  startScreenshots,
  syncHostsBlock,
  maybeInstallHelper,
  resetTrackingModuleState,
  sendHeldUploads,
  HELPER_ATTEMPT_KEY,
} from '../src/tracking/loops';
import { BlockedAppModal, DesktopTracking } from '../src/tracking/DesktopTracking';
import {
  defaultDesktopConfig,
  resetDesktopConfigModuleState,
  useBlockedAppStore,
  useDesktopConfigStore,
  useIdleIntegrityStore,
} from '../src/stores/desktopConfig';
import { useClockStore } from '../src/stores/clock';
import { useAuthStore } from '../src/stores/auth';
import { loadPendingScreenshots } from '../src/tracking/helpers';
import type { FakeHttpRequest } from '../src/shell/fake';
import { apiPath, deferred, fail, ok, serve, signedIn } from './helpers';

const integrity = () => useIdleIntegrityStore.getState();
const posted = (path: string) => fake.requests.filter((r) => r.method === 'POST' && apiPath(r) === path);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-04T09:00:00Z'));
  resetTrackingModuleState();
  signedIn();
  useAuthStore.setState({ user: { id: 'u1' }, isAuthenticated: true });
  useIdleIntegrityStore.setState({ syntheticSuspected: false, reason: null, frozenSinceMs: null, snoozeUntilMs: 0 });
  useBlockedAppStore.getState().clear();
  resetDesktopConfigModuleState();
  useDesktopConfigStore.setState({ config: defaultDesktopConfig(), loaded: true, serverReads: 0 });
  fake.http(serve({}));
});

describe('screenshots', () => {
  it('an interval of 5 s captures every 10 s, the first 3 s after the start, and stops with the run', async () => {
    fake.on('capture_screenshot', () => 'AAEC');
    const stop = startScreenshots(5);
    const captures = () => fake.callsOf('capture_screenshot').length;
    await vi.advanceTimersByTimeAsync(2_999);
    expect(captures()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(captures()).toBe(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(captures()).toBe(3);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(captures()).toBe(3);
  });

  it.each([
    ['5 s', 5, 360],
    ['one day', 86_400, 1],
    ['30 days, past the timer\'s range', 30 * 86_400, 1],
  ])('an interval of %s takes one screenshot in the first 5 s and paces the rest of the hour', async (_n, interval, inAnHour) => {
    fake.on('capture_screenshot', () => 'AAEC');
    const stop = startScreenshots(interval);
    const captures = () => fake.callsOf('capture_screenshot').length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(captures()).toBe(1);
    await vi.advanceTimersByTimeAsync(3_600_000 - 5_000);
    expect(captures()).toBe(inAnHour);
    stop();
  });

  it('posts the image whole in Base64 when the presigned upload fails, and skips without permission', async () => {
    fake.on('capture_screenshot', () => 'AAEC');
    fake.on('get_active_window_info', () => ({ app_name: 'Code', title: '', process_id: 1, process_path: '' }));
    fake.http(serve({
      'POST /desktop-tracking/me/screenshots/presign': fail(500, 'DOWN', 'down'),
      'POST /desktop-tracking/me/screenshots': ok({}),
    }));
    const stop = startScreenshots(300);
    await vi.advanceTimersByTimeAsync(3_000);
    const [direct] = posted('/desktop-tracking/me/screenshots');
    expect(direct.bodyJson()).toEqual({
      capturedAt: '2025-03-04T09:00:03.000Z',
      activeApp: 'Code',
      activeWindowTitle: null,
      imageBase64: 'AAEC',
    });

    fake.on('has_screen_recording_permission', () => false);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(fake.callsOf('capture_screenshot')).toHaveLength(1);
    stop();
  });
});

describe('application usage', () => {
  it('records a segment per window, keeps a failed upload for the next one, and sends the rest at stop', async () => {
    let front = { app_name: 'Google Chrome', title: 'Docs', process_id: 1, process_path: '' };
    fake.on('get_active_window_info', () => front);
    let reply = fail(503, 'DOWN', 'down');
    fake.http(serve({ 'POST /desktop-tracking/me/app-usage': () => reply }));
    const uploads = () => posted('/desktop-tracking/me/app-usage').map((r) => (r.bodyJson() as { segments: Record<string, unknown>[] }).segments);
    const stop = startAppUsage();
    await vi.advanceTimersByTimeAsync(60_000);
    front = { app_name: '', title: '', process_id: 2, process_path: '' };
    await vi.advanceTimersByTimeAsync(1_740_000); // the 30-minute upload fails
    expect(uploads()).toHaveLength(1);
    expect(uploads()[0]).toEqual([
      { appName: 'Google Chrome', windowTitle: 'Docs', isBrowser: true, startedAt: '2025-03-04T09:00:00.000Z', endedAt: '2025-03-04T09:01:05.000Z', durationSeconds: 65 },
      expect.objectContaining({ appName: 'Unknown', windowTitle: '', isBrowser: false, endedAt: '2025-03-04T09:30:00.000Z' }),
    ]);

    reply = ok({});
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(uploads()[1].map((s) => s.appName)).toEqual(['Google Chrome', 'Unknown', 'Unknown']);
    await vi.advanceTimersByTimeAsync(10_000);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(uploads()).toHaveLength(3);
    expect(uploads()[2]).toEqual([expect.objectContaining({ appName: 'Unknown', startedAt: '2025-03-04T10:00:00.000Z', durationSeconds: 10 })]);
  });
});

describe('usage and samples kept for the employee until the service answers', () => {
  const held = () => JSON.parse(localStorage.getItem('held_for_employee') ?? '{}') as Record<string, Record<string, unknown[]>>;
  const heldSegments = () => held()['demo:u1']?.appUsage ?? [];

  it('writes local storage when a segment closes and when the service answers, not at the ticks between', async () => {
    let front = { app_name: 'Code', title: 'a.ts', process_id: 1, process_path: '' };
    fake.on('get_active_window_info', () => front);
    fake.http(serve({ 'POST /desktop-tracking/me/app-usage': ok({}) }));
    const writes = vi.spyOn(Storage.prototype, 'setItem');
    const heldWrites = () => writes.mock.calls.filter(([key]) => key === 'held_for_employee').length;
    const stop = startAppUsage();
    await vi.advanceTimersByTimeAsync(10 * 60_000); // 120 ticks, the same window in front
    expect(heldWrites()).toBe(0);
    front = { ...front, title: 'b.ts' };
    await vi.advanceTimersByTimeAsync(5_000);
    expect(heldWrites()).toBe(1);
    expect(heldSegments()).toEqual([expect.objectContaining({ windowTitle: 'a.ts', durationSeconds: 605 })]);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(heldWrites()).toBe(1);
    await vi.advanceTimersByTimeAsync(10 * 60_000); // the 30-minute upload, answered
    expect(posted('/desktop-tracking/me/app-usage')).toHaveLength(1);
    expect(heldSegments()).toEqual([]);
    await stop();
  });

  it.each([
    ['answered 2xx: forgotten', ok({}), 0],
    ['answered 503: kept for the next send', fail(503, 'DOWN', 'down'), 2],
    ['refused for the session (401): kept for its next session', fail(401, 'UNAUTHORIZED', 'no session'), 2],
    ['refused for good (422): forgotten', fail(422, 'VALIDATION_ERROR', 'bad segment'), 0],
    ['refused from this network (403): kept', fail(403, 'IP_BLOCKED', 'network not allowed'), 2],
    ['refused to this application (426): kept', fail(426, 'UPGRADE_REQUIRED', 'update the app'), 2],
  ])('the last send at the stop %s', async (_name, reply, kept) => {
    let n = 0;
    fake.on('get_active_window_info', () => ({ app_name: 'Code', title: `file ${n++ < 12 ? 1 : 2}`, process_id: 1, process_path: '' }));
    fake.http(serve({ 'POST /desktop-tracking/me/app-usage': reply }));
    const stop = startAppUsage();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(heldSegments()).toHaveLength(1);
    await stop();
    expect(posted('/desktop-tracking/me/app-usage')).toHaveLength(1);
    expect(heldSegments()).toHaveLength(kept);
  });

  it('two sends at once never carry the same item', async () => {
    let n = 0;
    fake.on('get_active_window_info', () => ({ app_name: 'Code', title: `file ${Math.floor(n++ / 12)}`, process_id: 1, process_path: '' }));
    let answer!: () => void;
    const first = new Promise<void>((resolve) => (answer = resolve));
    let calls = 0;
    fake.http(serve({ 'POST /desktop-tracking/me/app-usage': async () => (calls++ === 0 ? first.then(() => ok({})) : ok({})) }));
    const stop = startAppUsage();
    await vi.advanceTimersByTimeAsync(1_800_000); // the periodic upload, its answer held back
    await vi.advanceTimersByTimeAsync(5_000);
    await stop();
    const batches = posted('/desktop-tracking/me/app-usage').map((r) => (r.bodyJson() as { segments: { startedAt: string }[] }).segments.map((x) => x.startedAt));
    expect(batches).toHaveLength(2);
    expect(batches[1].filter((start) => batches[0].includes(start))).toEqual([]);
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(heldSegments()).toEqual([]);
  });
});

describe('uploads through a long outage', () => {
  // What waits for the service stays within its bound however long the service fails: each
  // failed batch holds the kept part of the one before and what came since, and the batch
  // once the service is back starts with the kept end of the last failed one.
  const segments = (r: FakeHttpRequest) => (r.bodyJson() as { segments: unknown[] }).segments;
  const samples = (r: FakeHttpRequest) => (r.bodyJson() as { samples: unknown[] }).samples;
  it.each([
    // name, loop, path, items of a batch, end kept, bound, upload period, new items a period, outage
    ['application usage keeps the oldest 5,000 segments', startAppUsage, '/desktop-tracking/me/app-usage', segments, 'oldest', 5_000, 1_800_000, 360, 9],
    ['activity samples keep the newest 500', startFrozenScreenDetector, '/desktop-tracking/me/activity-samples', samples, 'newest', 500, 300_000, 5, 10],
  ] as const)('%s', async (_n, start, path, items, end, bound, period, fresh, hours) => {
    let n = 0; // a new window title at every sample
    fake.on('get_active_window_info', () => ({ app_name: 'Code', title: `file ${n++}`, process_id: 1, process_path: '/usr/bin/code' }));
    let reply = fail(503, 'DOWN', 'down');
    fake.http(serve({ [`POST ${path}`]: () => reply }));
    const stop = start();
    await vi.advanceTimersByTimeAsync(hours * 3_600_000);
    const failed = posted(path).map(items);
    expect(failed.slice(-3).map((b) => b.length)).toEqual([bound + fresh, bound + fresh, bound + fresh]);

    reply = ok({});
    await vi.advanceTimersByTimeAsync(period);
    const last = failed.at(-1)!;
    const sent = items(posted(path).at(-1)!);
    expect(sent).toHaveLength(bound + fresh);
    expect(sent.slice(0, bound)).toEqual(end === 'oldest' ? last.slice(0, bound) : last.slice(-bound));
    stop();
  });

  it("a clock-out's small send refused while 5,000 held segments are on their way keeps the run's segment", async () => {
    const heldSegments = () => (JSON.parse(localStorage.getItem('held_for_employee') ?? '{}') as Record<string, { appUsage?: unknown[] }>)['demo:u1']?.appUsage ?? [];
    const earlier = Array.from({ length: 5_000 }, (_, i) => ({
      appName: 'Code', windowTitle: `old ${i}`, isBrowser: false,
      startedAt: new Date(Date.parse('2025-03-03T09:00:00Z') + i * 5_000).toISOString(),
      endedAt: new Date(Date.parse('2025-03-03T09:00:05Z') + i * 5_000).toISOString(),
      durationSeconds: 5,
    }));
    localStorage.setItem('held_for_employee', JSON.stringify({ 'demo:u1': { appUsage: earlier } }));
    const slow = deferred<void>();
    const replies = [() => slow.promise.then(() => ok({})), () => fail(503, 'DOWN', 'down')];
    fake.http(serve({ 'POST /desktop-tracking/me/app-usage': async () => (replies.shift() ?? (() => ok({})))() }));
    fake.on('get_active_window_info', () => ({ app_name: 'Code', title: 'a.ts', process_id: 1, process_path: '' }));
    const batches = () => posted('/desktop-tracking/me/app-usage').map((r) => (r.bodyJson() as { segments: { windowTitle: string }[] }).segments);

    const earlierSent = sendHeldUploads(); // the slow send of what earlier runs held
    const stop = startAppUsage();
    await vi.advanceTimersByTimeAsync(10_000); // well inside the slow send's time-out
    await stop(); // the clock-out: the run's one segment, refused
    expect(batches().map((b) => b.length)).toEqual([5_000, 1]);

    slow.resolve();
    await earlierSent;
    const run = expect.objectContaining({ windowTitle: 'a.ts', startedAt: '2025-03-04T09:00:00.000Z', durationSeconds: 10 });
    expect(heldSegments()).toEqual([run]);
    await sendHeldUploads();
    expect(batches().at(-1)).toEqual([run]);
    expect(heldSegments()).toEqual([]);
  });
});

describe('frozen-screen detector', () => {
  it('five frozen samples in a row set the verdict from the first one; one changed sample clears it', async () => {
    let print = '0000000000000000';
    fake.on('screen_fingerprint', () => print);
    fake.on('get_idle_time', () => 3);
    fake.http(serve({ 'POST /desktop-tracking/me/activity-samples': ok({}) }));
    const start = Date.now();
    const stop = startFrozenScreenDetector();
    await vi.advanceTimersByTimeAsync(240_000); // the first sample (window unknown) and four frozen ones
    expect(integrity().syntheticSuspected).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(integrity()).toMatchObject({ syntheticSuspected: true, reason: 'frozen-screen', frozenSinceMs: start + 60_000 });

    print = '00000000000000ff'; // 8 bits away: the screen changed
    await vi.advanceTimersByTimeAsync(60_000);
    expect(integrity().syntheticSuspected).toBe(false);

    const [upload] = posted('/desktop-tracking/me/activity-samples');
    const samples = (upload.bodyJson() as { samples: Record<string, unknown>[] }).samples;
    expect(samples).toHaveLength(6);
    expect(samples[0]).toMatchObject({ intervalSeconds: 60, idleSeconds: 3, appearedActive: true, screenChanged: true, windowChanged: true, activeApp: 'Files' });
    expect(samples[1]).toMatchObject({ screenChanged: false, windowChanged: false });
    stop();
  });

  it('live input is not frozen when the idle time reaches 60 s, and stopping clears the verdict', async () => {
    fake.on('get_idle_time', () => 60);
    const stop = startFrozenScreenDetector();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(integrity().syntheticSuspected).toBe(false);
    stop();

    integrity().setSuspected('frozen-screen', 1);
    startFrozenScreenDetector()();
    expect(integrity().syntheticSuspected).toBe(false);
  });
});

describe('periodic-input detector', () => {
  // Input that arrives every `period` seconds, as a jiggler would make it.
  function inputEvery(period: number) {
    const t0 = Date.now();
    fake.on('get_idle_time', () => Math.floor((Date.now() - t0) / 1000) % period);
  }

  it('input every 40 s gives the verdict after five intervals, dated at the first edge', async () => {
    inputEvery(40);
    const start = Date.now();
    const stop = startPeriodicInputDetector();
    await vi.advanceTimersByTimeAsync(235_000);
    expect(integrity().syntheticSuspected).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(integrity()).toMatchObject({ syntheticSuspected: true, reason: 'periodic-input', frozenSinceMs: start + 40_000 });
    stop();
    expect(integrity().syntheticSuspected).toBe(false);
  });

  it.each([
    ['every 15 s (too short to be an edge run)', 15],
    ['every 600 s (too long)', 600],
  ])('input %s gives no verdict', async (_n, period) => {
    inputEvery(period);
    const stop = startPeriodicInputDetector();
    await vi.advanceTimersByTimeAsync(period * 10_000);
    expect(integrity().syntheticSuspected).toBe(false);
    stop();
  });

  it('no detector acts while snoozed', async () => {
    integrity().snooze(Date.now() + 300_000);
    inputEvery(40);
    const stops = [startPeriodicInputDetector(), startFrozenScreenDetector()];
    await vi.advanceTimersByTimeAsync(299_000);
    expect(integrity().syntheticSuspected).toBe(false);
    stops.forEach((s) => s());
  });
});

describe('blocked applications', () => {
  it.each([
    ['Windows, by its executable', { app_name: 'Qorva HR', title: 'Qorva HR v1.0.26', process_id: 40, process_path: 'C:\\Program Files\\Qorva\\qorva-desktop.exe' }],
    ['Linux, by its executable', { app_name: 'qorva-desktop', title: 'Qorva HR — Clocked In (1h 5m)', process_id: 41, process_path: '/usr/lib/qorva/qorva-desktop' }],
    ['by its name when no path is known', { app_name: 'Qorva HR', title: '', process_id: 42, process_path: '' }],
  ])('never takes the agent itself for a blocked application (%s)', async (_n, own) => {
    let front = own;
    fake.on('get_active_window_info', () => front);
    const stop = startBlockedAppWatch(['hr', 'desktop', 'qorva']);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(useBlockedAppStore.getState().target).toBeNull();

    front = { app_name: 'HR Portal', title: '', process_id: 50, process_path: 'C:\\Apps\\hrportal.exe' };
    await vi.advanceTimersByTimeAsync(3_000);
    expect(useBlockedAppStore.getState().target).toMatchObject({ matchedValue: 'hr', pid: 50 });
    void stop();
  });

  it('shows one target at a time; the modal closes it through terminate_process and reports both steps', async () => {
    let front = { app_name: 'Steam', title: 'Store', process_id: 11, process_path: 'C:\\Steam\\steam.exe' };
    fake.on('get_active_window_info', () => front);
    fake.http(serve({ 'POST /desktop-tracking/me/violations': ok({}) }));
    render(<BlockedAppModal />);
    const stop = startBlockedAppWatch(['steam.exe', 'discord']);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('App not allowed')).toBeTruthy();
    expect(screen.getByText('Steam')).toBeTruthy();

    front = { app_name: 'Discord', title: 'Chat', process_id: 22, process_path: '' };
    await act(() => vi.advanceTimersByTimeAsync(9_000));
    expect(useBlockedAppStore.getState().target?.pid).toBe(11);
    expect(screen.getByTestId('blocked-countdown').textContent).toBe('1');

    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(fake.callsOf('terminate_process')).toEqual([{ pid: 11 }]);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(useBlockedAppStore.getState().target?.pid).toBe(22);

    fireEvent.click(screen.getByText('Close now'));
    fireEvent.click(screen.getByText('Close now'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(fake.callsOf('terminate_process')).toEqual([{ pid: 11 }, { pid: 22 }]);
    const reports = posted('/desktop-tracking/me/violations').map((r) => {
      const b = r.bodyJson() as Record<string, unknown>;
      return [b.matchedValue, b.actionTaken, b.blockType];
    });
    expect(reports).toEqual([
      ['steam.exe', 'warned', 'app'],
      ['steam.exe', 'blocked', 'app'],
      ['discord', 'warned', 'app'],
      ['discord', 'blocked', 'app'],
    ]);
    stop();
  });

  it('"Close now" clears the modal once the termination returns, without waiting for the report', async () => {
    fake.http(serve({ 'POST /desktop-tracking/me/violations': () => new Promise(() => {}) }));
    useBlockedAppStore.getState().show({ matchedValue: 'steam', appName: 'Steam', pid: 5, windowTitle: '' });
    render(<BlockedAppModal />);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    fireEvent.click(screen.getByText('Close now'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(fake.callsOf('terminate_process')).toEqual([{ pid: 5 }]);
    expect(useBlockedAppStore.getState().target).toBeNull();
    expect(screen.queryByText('App not allowed')).toBeNull();
    expect(posted('/desktop-tracking/me/violations').map((r) => (r.bodyJson() as { actionTaken: string }).actionTaken)).toEqual(['warned', 'blocked']);
  });

  it('a failed termination is still reported as blocked; a window without a process id is not shown', async () => {
    fake.on('terminate_process', () => {
      throw 'access denied';
    });
    fake.on('get_active_window_info', () => ({ app_name: 'Steam', title: '', process_path: '' }));
    const stop = startBlockedAppWatch(['steam']);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(useBlockedAppStore.getState().target).toBeNull();
    stop();

    fake.http(serve({ 'POST /desktop-tracking/me/violations': ok({}) }));
    useBlockedAppStore.getState().show({ matchedValue: 'steam', appName: 'Steam', pid: 5, windowTitle: '' });
    render(<BlockedAppModal />);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(useBlockedAppStore.getState().target).toBeNull();
    expect(posted('/desktop-tracking/me/violations').map((r) => (r.bodyJson() as { actionTaken: string }).actionTaken)).toEqual(['warned', 'blocked']);
  });
});

describe('hosts block and helper', () => {
  it.each([
    ['an unchanged list writes nothing', ['example.com'], ['https://www.example.com/'], null],
    ['a list emptied by the server writes an empty list', ['example.com'], [], []],
    ['a new list writes the normalised domains', [], ['B.org', 'a.com:443'], ['a.com', 'b.org']],
  ])('%s', async (_n, current, wanted, written) => {
    fake.on('read_hosts_block', () => current);
    await syncHostsBlock(wanted);
    expect(fake.callsOf('write_hosts_block')).toEqual(written === null ? [] : [{ domains: written }]);
  });

  it('a failed read writes nothing, and the same list is not written twice within 10 minutes', async () => {
    fake.on('read_hosts_block', () => {
      throw 'unreadable';
    });
    await syncHostsBlock(['a.com']);
    expect(fake.callsOf('write_hosts_block')).toEqual([]);

    fake.on('read_hosts_block', () => []);
    await syncHostsBlock(['a.com']);
    await syncHostsBlock(['a.com']);
    expect(fake.callsOf('write_hosts_block')).toHaveLength(1);
    vi.advanceTimersByTime(600_000);
    await syncHostsBlock(['a.com']);
    expect(fake.callsOf('write_hosts_block')).toHaveLength(2);
  });

  it('installs the helper only when it does not answer and no attempt was made in 6 hours', async () => {
    fake.on('privileged_helper_status', () => true);
    expect(await maybeInstallHelper()).toBe(false);
    fake.on('privileged_helper_status', () => false);
    localStorage.setItem(HELPER_ATTEMPT_KEY, String(Date.now() - 3_600_000));
    expect(await maybeInstallHelper()).toBe(false);
    localStorage.setItem(HELPER_ATTEMPT_KEY, String(Date.now() - 6 * 3_600_000));
    expect(await maybeInstallHelper()).toBe(true);
    expect(fake.callsOf('install_privileged_helper')).toHaveLength(1);
    expect(localStorage.getItem(HELPER_ATTEMPT_KEY)).toBe(String(Date.now()));
  });
});

describe('controller', () => {
  it('runs the loops only while clocked in with their setting on, and flushes confirmations at clock-out', async () => {
    fake.on('capture_screenshot', () => 'AAEC');
    fake.http(serve({ 'POST /desktop-tracking/me/screenshots/presign': ok({ uploads: [] }), 'POST /desktop-tracking/me/screenshots': ok({}) }));
    localStorage.setItem('pending_screenshot_confirms', JSON.stringify([{ key: 'k', capturedAt: 'x', activeApp: null, activeWindowTitle: null }]));
    const config = defaultDesktopConfig();
    useDesktopConfigStore.setState({ config: { ...config, screenshot: { enabled: true, intervalSeconds: 60 } } });
    render(<DesktopTracking />);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(fake.callsOf('capture_screenshot')).toHaveLength(0);

    act(() => useClockStore.setState({ isClockedIn: true }));
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(fake.callsOf('capture_screenshot')).toHaveLength(1);

    act(() => useClockStore.setState({ isClockedIn: false }));
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(fake.callsOf('capture_screenshot')).toHaveLength(1);
    expect(posted('/desktop-tracking/me/screenshots/confirm')).toHaveLength(1);
  });
});

describe('controller at sign-out', () => {
  it('stops the loops and sends their last uploads while still signed in, then drops the tokens', async () => {
    signedIn({ tenant: 'demo' });
    useAuthStore.setState({ user: { id: 'u1' }, isAuthenticated: true, isLoading: false });
    fake.on('get_active_window_info', () => ({ app_name: 'Code', title: 'main.ts', process_id: 7, process_path: '' }));
    const authorised = (reply: ReturnType<typeof ok>) => (req: FakeHttpRequest) =>
      req.header('authorization') ? reply : fail(401, 'UNAUTHORIZED', 'no token');
    fake.http(serve({
      'POST /desktop-tracking/me/app-usage': authorised(ok({})),
      'POST /desktop-tracking/me/screenshots/confirm': authorised(ok({})),
      'POST /desktop-tracking/me/screenshots/presign': authorised(ok({ uploads: [] })),
    }));
    localStorage.setItem('pending_screenshot_confirms', JSON.stringify([{ key: 'k', capturedAt: 'x', activeApp: null, activeWindowTitle: null, owner: 'demo:u1' }]));
    const config = defaultDesktopConfig();
    useDesktopConfigStore.setState({ config: { ...config, appUsage: { enabled: true }, screenshot: { enabled: true, intervalSeconds: 300 } } });
    useClockStore.setState({ isClockedIn: true });
    render(<DesktopTracking />);
    await act(() => vi.advanceTimersByTimeAsync(4_000));

    await act(async () => {
      const out = useAuthStore.getState().logout();
      await vi.advanceTimersByTimeAsync(1_000);
      await out;
    });
    const usage = posted('/desktop-tracking/me/app-usage');
    expect(usage).toHaveLength(1);
    expect(usage[0].header('authorization')).toMatch(/^Bearer /);
    expect((usage[0].bodyJson() as { segments: unknown[] }).segments).toEqual([expect.objectContaining({ appName: 'Code', durationSeconds: 4 })]);
    expect(posted('/desktop-tracking/me/screenshots/confirm').map((r) => !!r.header('authorization'))).toEqual([true]);
    expect(loadPendingScreenshots()).toEqual([]);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, sessionEndedReason: null });
    expect(localStorage.getItem('access_token')).toBeNull();
  });
});

describe('controller and the hosts block', () => {
  const readConfig = () => act(() => useDesktopConfigStore.getState().fetchConfig());

  it('leaves the block on disk alone until a configuration read succeeds', async () => {
    fake.on('read_hosts_block', () => ['example.com']);
    useDesktopConfigStore.getState().resetConfig();
    let reply = fail(500, 'DOWN', 'down');
    fake.http(serve({ 'GET /desktop-tracking/me/config': () => reply }));
    render(<DesktopTracking />);
    await readConfig();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(useDesktopConfigStore.getState().loaded).toBe(true);
    expect(fake.callsOf('write_hosts_block')).toEqual([]);

    reply = ok({ blockedDomains: ['example.com', 'b.org'] });
    await act(() => vi.advanceTimersByTimeAsync(30_000)); // the retry
    expect(fake.callsOf('write_hosts_block')).toEqual([{ domains: ['b.org', 'example.com'] }]);
  });

  // The helper is away and the elevation prompt is declined: the block on disk never changes.
  it('ten reads of an unchanged list write the block once; a changed list writes it again', async () => {
    fake.on('read_hosts_block', () => []);
    fake.on('write_hosts_block', () => {
      throw 'the elevation prompt was declined';
    });
    let domains = ['a.com'];
    fake.http(serve({ 'GET /desktop-tracking/me/config': () => ok({ blockedDomains: domains }) }));
    render(<DesktopTracking />);
    for (let i = 0; i < 10; i++) {
      await readConfig();
      await act(() => vi.advanceTimersByTimeAsync(15 * 60_000)); // the periodic refresh
    }
    expect(fake.callsOf('write_hosts_block')).toEqual([{ domains: ['a.com'] }]);

    domains = ['b.org', 'a.com'];
    await readConfig();
    await act(() => vi.advanceTimersByTimeAsync(0));
    await readConfig();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(fake.callsOf('write_hosts_block')).toEqual([{ domains: ['a.com'] }, { domains: ['a.com', 'b.org'] }]);
  });

  it('a controller mounted after a successful read syncs the block at mount', async () => {
    fake.on('read_hosts_block', () => []);
    useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), blockedDomains: ['a.com'] }, serverReads: 3 });
    render(<DesktopTracking />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(fake.callsOf('write_hosts_block')).toEqual([{ domains: ['a.com'] }]);
  });
});
