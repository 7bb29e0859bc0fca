// One pair of tokens for the page and the native guard, after a sleep longer than the access
// token's life: whichever holder refreshes first, the other goes on with the pair it made, and
// only a refresh the service refuses for a reason of its own ends the session.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { pushNativeAuthContext } from '../src/api/client';
import { SystemEvents, resetSystemEventsState } from '../src/controllers/SystemEvents';
import { useAuthStore } from '../src/stores/auth';
import { useClockStore } from '../src/stores/clock';
import { startDevApi, startNative, toDevApi, type DevApi, type Native } from './support';

const MIN = 60_000;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let api: DevApi;
let native: Native;

beforeAll(async () => {
  api = await startDevApi();
});
afterAll(() => api.stop());

interface Session {
  sessions: { clock_out: string | null; close_reason: string | null }[];
}
const sessions = async () => ((await api.control('GET', '/state')) as Session).sessions;
const refreshesWith = async (token: string) =>
  ((await api.control('GET', '/requests?method=POST&path=/auth/refresh')).requests as { body: { refreshToken?: string } }[])
    .filter((r) => r.body?.refreshToken === token).length;

/**
 * Signed in and clocked in for 40 minutes through this computer, then asleep past the access
 * token's life: both holders have the same expired access token (or one with `ttlSeconds` left)
 * and the same refresh token.
 */
async function afterASleep(grace = 0, ttlSeconds = -60): Promise<string> {
  await api.control('POST', '/reset', { history: false });
  await api.control('POST', '/config', { refreshGraceSeconds: grace });
  native = startNative();
  for (const cmd of ['get_agent_id', 'set_auth_context', 'refresh_auth_context', 'set_clock_status', 'set_active_task']) {
    fake.on(cmd, (args) => native.invoke(cmd, args));
  }
  fake.http(toDevApi);
  const agentId = (await native.invoke('get_agent_id', {})) as string;
  const signIn = await api.control('POST', '/tokens', { ttlSeconds });
  localStorage.setItem('access_token', signIn.accessToken);
  localStorage.setItem('refresh_token', signIn.refreshToken);
  localStorage.setItem('tenant_id', signIn.tenantId);
  useAuthStore.setState({ user: signIn.user, isAuthenticated: true, isLoading: false });
  const clockIn = new Date(Date.now() - 40 * MIN).toISOString();
  await api.control('POST', '/attendance', { action: 'open', agentId, clockIn });
  useClockStore.setState({ isClockedIn: true, clockInTime: clockIn, clockInMs: Date.parse(clockIn) });
  await pushNativeAuthContext();
  await native.invoke('set_clock_status', { clocked: true });
  await api.control('DELETE', '/requests');
  return signIn.refreshToken;
}

/** The page is still signed in and holds the pair the native side holds. */
async function onePairStillSignedIn() {
  const held = await native.context();
  expect(useAuthStore.getState().isAuthenticated).toBe(true);
  expect(useAuthStore.getState().sessionEndedReason).toBeNull();
  expect(localStorage.getItem('refresh_token')).toBe(held.refreshToken);
  expect(localStorage.getItem('access_token')).toBe(held.accessToken);
}

beforeEach(() => {
  resetSystemEventsState();
});
afterEach(() => {
  vi.useRealTimers();
  native?.stop();
});

describe('the guard refreshes first after a sleep', () => {
  it.each([
    { name: 'the page reads the status 0.2 s later', grace: 0, pageAfterMs: 200 },
    { name: 'the page reads the status 3 s later, the service accepting a used token for 2 s', grace: 2, pageAfterMs: 3_000 },
  ])('$name: the page stays signed in and the session open', async ({ grace, pageAfterMs }) => {
    const first = await afterASleep(grace);
    await expect(native.keepAlive()).resolves.toMatchObject({ clockedIn: true });
    await sleep(pageAfterMs);
    await act(() => useClockStore.getState().fetchStatus());

    await onePairStillSignedIn();
    // The replaced token went to the service once, from the guard.
    expect(await refreshesWith(first)).toBe(1);
    await expect(native.keepAlive()).resolves.toMatchObject({ clockedIn: true });
    expect((await sessions()).filter((s) => s.clock_out === null)).toHaveLength(1);
  });

  it("the page's clock-out for a 30-minute sleep closes the session as a suspend", async () => {
    await afterASleep();
    let idle = 0;
    fake.on('get_idle_time', () => idle);
    render(<SystemEvents />);
    await act(async () => fake.emit('system://suspending'));
    await expect(native.keepAlive()).resolves.toMatchObject({ clockedIn: true });
    // Only the page's wall clock runs on through the sleep (its timers keep real time), and the
    // system has been idle since the suspend.
    vi.useFakeTimers({ toFake: ['Date'], now: Date.now() + 30 * MIN });
    idle = 30 * 60;
    await act(async () => fake.emit('system://resumed'));
    for (let i = 0; i < 100 && (await sessions()).some((s) => s.clock_out === null); i++) await sleep(100);

    expect((await sessions()).map((s) => s.close_reason)).toEqual(['suspend']);
    expect(useClockStore.getState().isClockedIn).toBe(false);
    await onePairStillSignedIn();
  });
});

describe('the orders that already worked', () => {
  it('the page refreshes first: the guard goes on with the pair the page got', async () => {
    const first = await afterASleep();
    await act(() => useClockStore.getState().fetchStatus());
    await expect(native.keepAlive()).resolves.toMatchObject({ clockedIn: true });
    await onePairStillSignedIn();
    expect(await refreshesWith(first)).toBe(1);
    expect((await sessions()).filter((s) => s.clock_out === null)).toHaveLength(1);
  });

  it.each([
    { name: 'the service accepting no used token', grace: 0 },
    { name: 'the service accepting a used token for 2 s', grace: 2 },
  ])("the guard whose keep-alive the page's refresh overtook goes on with the page's pair, $name", async ({ grace }) => {
    // 100 s left: the page renews the access token while the guard's keep-alive, sent with the
    // old one, waits for its 401.
    const first = await afterASleep(grace, 100);
    await api.control('POST', '/faults', { method: 'POST', path: '/attendance/me/keep-alive', times: 1, delayMs: 1_000, status: 401, code: 'TOKEN_EXPIRED' });
    const guard = native.keepAlive().catch((e) => e);
    await sleep(300);
    await act(() => useClockStore.getState().fetchStatus());

    await expect(guard).resolves.toMatchObject({ clockedIn: true });
    // Only the page sent the replaced token: the guard took the pair the page's refresh stored.
    expect(await refreshesWith(first)).toBe(1);
    await onePairStillSignedIn();
    await expect(native.keepAlive()).resolves.toMatchObject({ clockedIn: true });
    expect((await sessions()).filter((s) => s.clock_out === null)).toHaveLength(1);
  });

  it('a refresh the service refuses for another reason ends the session on both sides', async () => {
    await afterASleep();
    await api.control('POST', '/tokens/revoke', { refresh: true });
    await act(() => useClockStore.getState().fetchStatus());
    for (let i = 0; i < 50 && (await native.context()).refreshToken !== ''; i++) await sleep(50);

    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(await native.context()).toMatchObject({ accessToken: '', refreshToken: '' });
  });
});
