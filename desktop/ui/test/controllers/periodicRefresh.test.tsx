import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { PeriodicRefresh, reconnectDelay } from '../../src/controllers/PeriodicRefresh';
import { resetDesktopConfigModuleState, useDesktopConfigStore } from '../../src/stores/desktopConfig';
import { useClockStore } from '../../src/stores/clock';
import { useInactivityStore } from '../../src/stores/inactivity';
import { useAuthStore } from '../../src/stores/auth';
import { apiPath, deferred, jwt, ok, signedIn } from '../helpers';
import type { FakeHttpReply, FakeHttpRequest } from '../../src/shell/fake';

const fetchConfig = vi.fn(async () => {});
const realFetchConfig = useDesktopConfigStore.getState().fetchConfig;
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
let sse: (req: FakeHttpRequest) => FakeHttpReply | Promise<FakeHttpReply>;
const sseRequests = () => fake.requests.filter((r) => apiPath(r) === '/sse/events');
const policyReads = () => fake.requests.filter((r) => apiPath(r) === '/desktop-inactivity/me/policy').length;

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
  fetchConfig.mockClear();
  useDesktopConfigStore.setState({ fetchConfig });
  sse = () => new Promise(() => {});
  fake.http(async (req) => {
    const path = apiPath(req);
    if (path === '/sse/events') return sse(req);
    if (path === '/auth/refresh') return { status: 401, body: { success: false, message: 'expired' } };
    if (path === '/desktop-inactivity/me/policy') return ok({ inactivity: { enabled: true } });
    if (path === '/desktop-inactivity/me/periods') return ok({});
    return { status: 404, body: { success: false } };
  });
});

afterEach(() => {
  useDesktopConfigStore.setState({ fetchConfig: realFetchConfig });
});

describe('server events', () => {
  it('sends the service headers and sees one config_refresh split across chunks', async () => {
    signedIn({ tenant: 'acme' });
    let n = 0;
    sse = () => (n++ === 0
      ? { status: 200, chunks: ['event: ping\ndata: {}\n\nevent: config_', 'refresh\ndata: {"x":1}\n', '\nevent: other\n\n'] }
      : new Promise(() => {}));
    render(<PeriodicRefresh />);
    await advance(0);
    const req = sseRequests()[0];
    expect(req.header('Accept')).toBe('text/event-stream');
    expect(req.header('Authorization')).toMatch(/^Bearer /);
    expect(req.header('x-tenant-id')).toBe('acme');
    expect(req.header('x-app-source')).toBe('desktop');
    expect(req.header('x-agent-id')).toBeUndefined();
    // one read at mount, one for the event
    expect(fetchConfig).toHaveBeenCalledTimes(2);
    await advance(1_999);
    expect(sseRequests()).toHaveLength(1);
    await advance(1);
    expect(sseRequests()).toHaveLength(2);
  });

  it('backs off 5, 10, 20, 40 s … and never beyond 5 min', async () => {
    expect([1, 2, 3, 4, 5, 7, 8, 20].map(reconnectDelay)).toEqual([5_000, 10_000, 20_000, 40_000, 80_000, 300_000, 300_000, 300_000]);
    signedIn();
    sse = () => ({ status: 500, body: { success: false } });
    render(<PeriodicRefresh />);
    await advance(0);
    const times: number[] = [];
    const start = Date.now();
    for (let i = 0; i < 4; i++) {
      const before = sseRequests().length;
      while (sseRequests().length === before) await advance(1_000);
      times.push(Date.now() - start);
    }
    expect(times).toEqual([5_000, 15_000, 35_000, 75_000]);
  });

  it('without a token or tenant it does not connect, and tries again every 3 s', async () => {
    render(<PeriodicRefresh />);
    await advance(9_000);
    expect(sseRequests()).toHaveLength(0);
    signedIn();
    await advance(3_000);
    expect(sseRequests()).toHaveLength(1);
  });

  it('a 401 is answered by one refresh and a reconnect a second later', async () => {
    signedIn();
    const fresh = jwt(3600, { sub: 'renewed' });
    let n = 0;
    sse = () => (n++ < 2 ? { status: 401, body: { success: false } } : new Promise(() => {}));
    const base = fake.httpHandler;
    fake.http(async (req) => (apiPath(req) === '/auth/refresh' ? ok({ accessToken: fresh }) : base(req)));
    render(<PeriodicRefresh />);
    await advance(0);
    await advance(1_000);
    expect(sseRequests()).toHaveLength(2);
    expect(sseRequests()[1].header('Authorization')).toBe(`Bearer ${fresh}`);
    // the retry itself met 401: a failure, not another refresh
    const refreshes = fake.requests.filter((r) => apiPath(r) === '/auth/refresh').length;
    await advance(5_000);
    expect(fake.requests.filter((r) => apiPath(r) === '/auth/refresh').length).toBe(refreshes);
    expect(sseRequests()).toHaveLength(3);
  });

  it('a 401 whose refresh ends the stored tokens ends the session and the stream', async () => {
    signedIn();
    const sessionExpired = vi.fn();
    useAuthStore.setState({ sessionExpired } as never);
    sse = () => ({ status: 401, body: { success: false } });
    render(<PeriodicRefresh />);
    await advance(0);
    expect(sessionExpired).toHaveBeenCalled();
    await advance(600_000);
    expect(sseRequests()).toHaveLength(1);
  });

  it('an IP block stops the stream for good', async () => {
    signedIn();
    sse = () => ({ status: 403, body: { success: false, code: 'IP_BLOCKED', message: 'blocked' } });
    render(<PeriodicRefresh />);
    await advance(600_000);
    expect(sseRequests()).toHaveLength(1);
  });

  it('unmounting aborts the connection and schedules nothing more', async () => {
    signedIn();
    const view = render(<PeriodicRefresh />);
    await advance(0);
    view.unmount();
    await advance(600_000);
    expect(sseRequests()).toHaveLength(1);
  });

  it('a token stored by another page reconnects with it half a second later', async () => {
    signedIn();
    render(<PeriodicRefresh />);
    await advance(0);
    const token = jwt(3600, { sub: 'other-page' });
    localStorage.setItem('access_token', token);
    act(() => window.dispatchEvent(new StorageEvent('storage', { key: 'access_token', newValue: token })));
    await advance(499);
    expect(sseRequests()).toHaveLength(1);
    await advance(1);
    expect(sseRequests()).toHaveLength(2);
    expect(sseRequests()[1].header('Authorization')).toBe(`Bearer ${token}`);
  });

  it('the window becoming visible re-reads the configuration', async () => {
    render(<PeriodicRefresh />);
    await advance(0);
    fetchConfig.mockClear();
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    expect(fetchConfig).toHaveBeenCalledTimes(1);
  });
});

describe('periodic refresh', () => {
  it('reads at mount, at a clock change and every 15 min from the last change', async () => {
    signedIn();
    useInactivityStore.setState({ queue: [{ startedAt: '2025-03-04T09:00:00.000Z', endedAt: '2025-03-04T09:20:00.000Z' }] });
    render(<PeriodicRefresh />);
    await advance(0);
    expect(fetchConfig).toHaveBeenCalledTimes(1);
    expect(policyReads()).toBe(1);
    await advance(10 * 60_000);
    act(() => useClockStore.setState({ isClockedIn: true }));
    await advance(0);
    expect(fetchConfig).toHaveBeenCalledTimes(2);
    expect(policyReads()).toBe(2);
    await advance(14 * 60_000);
    expect(fetchConfig).toHaveBeenCalledTimes(2);
    await advance(60_000);
    expect(fetchConfig).toHaveBeenCalledTimes(3);
    expect(policyReads()).toBe(3);
    expect(fake.requests.some((r) => apiPath(r) === '/desktop-inactivity/me/periods')).toBe(true);
  });
});

describe('overlapping reads', () => {
  it('a configuration read held at mount does not undo the newer list a config_refresh brought', async () => {
    signedIn();
    useDesktopConfigStore.setState({ fetchConfig: realFetchConfig });
    const held = deferred();
    let reads = 0;
    sse = () => ({ status: 200, chunks: ['event: config_refresh\n\n'] });
    const base = fake.httpHandler;
    fake.http(async (req) => {
      if (apiPath(req) !== '/desktop-tracking/me/config') return base(req);
      if (++reads === 1) {
        await held.promise;
        return ok({ blockedApps: ['solitaire'] });
      }
      return ok({ blockedApps: ['solitaire', 'poker'] });
    });
    render(<PeriodicRefresh />);
    await advance(0);
    expect(reads).toBe(2);
    expect(useDesktopConfigStore.getState().config.blockedApps).toEqual(['solitaire', 'poker']);
    held.resolve();
    await advance(0);
    expect(useDesktopConfigStore.getState().config.blockedApps).toEqual(['solitaire', 'poker']);
  });

  it('a configuration read held at mount that lands after a config_refresh read failed leaves that read\'s retry standing', async () => {
    signedIn();
    resetDesktopConfigModuleState();
    useDesktopConfigStore.setState({ fetchConfig: realFetchConfig });
    const held = deferred();
    let reads = 0;
    let streams = 0;
    sse = () => (streams++ === 0 ? { status: 200, chunks: ['event: config_refresh\n\n'] } : new Promise(() => {}));
    const base = fake.httpHandler;
    fake.http(async (req) => {
      if (apiPath(req) !== '/desktop-tracking/me/config') return base(req);
      reads += 1;
      if (reads === 1) {
        await held.promise;
        return ok({ blockedApps: ['solitaire'] });
      }
      if (reads === 2) return { status: 503, body: { success: false, message: 'busy' } };
      return ok({ blockedApps: ['solitaire', 'poker'] });
    });
    render(<PeriodicRefresh />);
    await advance(0);
    expect(reads).toBe(2);
    held.resolve();
    await advance(0);
    expect(useDesktopConfigStore.getState().config.blockedApps).toEqual(['solitaire']);
    await advance(30_000);
    expect(reads).toBe(3);
    expect(useDesktopConfigStore.getState().config.blockedApps).toEqual(['solitaire', 'poker']);
  });

  it('a policy read held at mount does not undo the one a clock change made', async () => {
    signedIn();
    const held = deferred();
    let reads = 0;
    const base = fake.httpHandler;
    fake.http(async (req) => {
      if (apiPath(req) !== '/desktop-inactivity/me/policy') return base(req);
      if (++reads === 1) {
        await held.promise;
        return ok({ idleClockOut: { thresholdSeconds: 900 } });
      }
      return ok({ idleClockOut: { thresholdSeconds: 1200 } });
    });
    render(<PeriodicRefresh />);
    await advance(0);
    act(() => useClockStore.setState({ isClockedIn: true }));
    await advance(0);
    expect(useInactivityStore.getState().policy.idleClockOutSeconds).toBe(1200);
    held.resolve();
    await advance(0);
    expect(useInactivityStore.getState().policy.idleClockOutSeconds).toBe(1200);
    expect(fake.callsOf('set_idle_threshold').at(-1)).toEqual({ seconds: 1200 });
  });
});

describe('a replaced stream attempt', () => {
  it.each<[string, () => FakeHttpReply]>([
    ['renews the token', () => ok({ accessToken: jwt(3600, { sub: 'renewed' }) })],
    ['cannot reach the service', () => {
      throw 'Could not connect to server';
    }],
  ])('whose refresh after 401 %s once a newer connection opened does nothing', async (_name, refreshReply) => {
    signedIn();
    const refresh = deferred();
    sse = () => (sseRequests().length === 1 ? { status: 401, body: { success: false } } : new Promise(() => {}));
    const base = fake.httpHandler;
    fake.http(async (req) => {
      if (apiPath(req) !== '/auth/refresh') return base(req);
      await refresh.promise;
      return refreshReply();
    });
    render(<PeriodicRefresh />);
    await advance(0);
    const token = jwt(3600, { sub: 'other-page' });
    localStorage.setItem('access_token', token);
    act(() => window.dispatchEvent(new StorageEvent('storage', { key: 'access_token', newValue: token })));
    await advance(500);
    expect(sseRequests()).toHaveLength(2);
    refresh.resolve();
    await advance(600_000);
    expect(sseRequests()).toHaveLength(2);
  });
});
