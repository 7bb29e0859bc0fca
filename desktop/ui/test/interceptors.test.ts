import { describe, expect, it, vi } from 'vitest';
import type { AxiosError } from 'axios';
import apiClient, { checkIpBlockedResponse, isIpBlocked, refreshAccessToken } from '../src/api/client';
import { APP_VERSION, IP_BLOCKED_MESSAGE } from '../src/api/config';
import { shellFetch } from '../src/shell';
import { FAKE_AGENT_ID } from '../src/shell/fake';
import { useAuthStore } from '../src/stores/auth';
import { useAppGateStore } from '../src/stores/gates';
import { apiPath, deferred, fail, jwt, ok, serve, signedIn } from './helpers';

const reqs = (path: string) => fake.requests.filter((r) => apiPath(r) === path);

describe('request headers', () => {
  it('adds the service headers to every request', async () => {
    signedIn({ access: jwt(3600), tenant: 'demo' });
    fake.http(serve({ 'GET /auth/me': ok({ id: 1 }) }));
    await apiClient.get('/auth/me');
    const r = fake.requests[0];
    expect(r.header('authorization')).toBe(`Bearer ${localStorage.getItem('access_token')}`);
    expect(r.header('x-tenant-id')).toBe('demo');
    expect(r.header('x-app-version')).toBe(APP_VERSION);
    expect(r.header('x-app-source')).toBe('desktop');
    expect(r.header('x-agent-id')).toBe(FAKE_AGENT_ID);
    expect(r.header('x-app-variant')).toBe('tamsel');
  });

  it('leaves out Authorization and the tenant when none is stored', async () => {
    fake.http(serve({ 'POST /auth/login': ok({}) }));
    await apiClient.post('/auth/login', {});
    expect(fake.requests[0].header('authorization')).toBeUndefined();
    expect(fake.requests[0].header('x-tenant-id')).toBeUndefined();
  });

  it("keeps a tenant that the request names itself", async () => {
    signedIn({ tenant: 'demo' });
    fake.http(serve({ 'POST /auth/forgot-password': ok({ sent: true }) }));
    await apiClient.post('/auth/forgot-password', { email: 'a@b.c' }, { headers: { 'x-tenant-id': 'acme' } });
    expect(fake.requests[0].header('x-tenant-id')).toBe('acme');
  });

  it('renews a token that is about to expire before sending', async () => {
    signedIn({ access: jwt(60), refresh: 'r-old' });
    const fresh = jwt(900);
    fake.http(serve({
      'POST /auth/refresh': ok({ accessToken: fresh, refreshToken: 'r-new' }),
      'GET /attendance/me/today': ok(null),
    }));
    await apiClient.get('/attendance/me/today');
    expect(fake.requests.map(apiPath)).toEqual(['/auth/refresh', '/attendance/me/today']);
    expect(fake.requests[0].bodyJson()).toEqual({ refreshToken: 'r-old' });
    expect(fake.requests[1].header('authorization')).toBe(`Bearer ${fresh}`);
    expect(localStorage.getItem('refresh_token')).toBe('r-new');
    expect(fake.callsOf('set_auth_context').at(-1)).toMatchObject({ accessToken: fresh, refreshToken: 'r-new', tenantId: 'demo' });
  });
});

describe('401 and the token refresh', () => {
  it('two concurrent 401s make one refresh and two retries', async () => {
    signedIn({ access: 'stale.' + btoa('{"exp":4102444800}') + '.s', refresh: 'r-1' });
    const fresh = jwt(900);
    const refreshGate = deferred();
    fake.http(serve({
      'POST /auth/refresh': async () => {
        await refreshGate.promise;
        return ok({ accessToken: fresh, refreshToken: 'r-2' });
      },
      'GET /a': (r) => (r.header('authorization') === `Bearer ${fresh}` ? ok('A') : fail(401, 'TOKEN_EXPIRED', 'expired')),
      'GET /b': (r) => (r.header('authorization') === `Bearer ${fresh}` ? ok('B') : fail(401, 'TOKEN_EXPIRED', 'expired')),
    }));
    const both = Promise.all([apiClient.get('/a'), apiClient.get('/b')]);
    while (reqs('/auth/refresh').length === 0) await new Promise((r) => setTimeout(r, 0));
    refreshGate.resolve();
    const [a, b] = await both;
    expect([a.data.data, b.data.data]).toEqual(['A', 'B']);
    expect(reqs('/auth/refresh')).toHaveLength(1);
    expect(reqs('/a')).toHaveLength(2);
    expect(reqs('/b')).toHaveLength(2);
  });

  it.each(['/auth/login', '/auth/2fa/verify', '/auth/first-login/reset-password'])('a 401 from %s passes through untouched', async (path) => {
    signedIn();
    fake.http(serve({ [`POST ${path}`]: fail(401, 'INVALID_CREDENTIALS', 'Invalid credentials') }));
    const err = (await apiClient.post(path, {}).catch((e) => e)) as AxiosError<{ message: string }>;
    expect(err.response?.status).toBe(401);
    expect(err.response?.data.message).toBe('Invalid credentials');
    expect(fake.requests.map(apiPath)).toEqual([path]);
    expect(localStorage.getItem('access_token')).not.toBeNull();
  });

  it('a refresh that cannot reach the server keeps the tokens and the session', async () => {
    signedIn({ access: jwt(3600), refresh: 'r-1' });
    useAuthStore.setState({ isAuthenticated: true, isLoading: false, user: { id: 1 } });
    fake.http(async (req) => {
      if (apiPath(req) === '/auth/refresh') throw 'Could not connect to server';
      return fail(401, 'TOKEN_EXPIRED', 'expired');
    });
    const err = (await apiClient.get('/attendance/me/today').catch((e) => e)) as AxiosError;
    expect(err.response?.status).toBe(401);
    expect(localStorage.getItem('refresh_token')).toBe('r-1');
    expect(localStorage.getItem('access_token')).not.toBeNull();
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });

  it('a refresh refused with 403 removes both tokens and ends the session', async () => {
    signedIn({ access: jwt(3600), refresh: 'r-1' });
    useAuthStore.setState({ isAuthenticated: true, isLoading: false, user: { id: 1 } });
    fake.http(serve({
      'POST /auth/refresh': fail(403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', 'This account is set up for attendance only.'),
      'GET /attendance/me/today': fail(401, 'TOKEN_EXPIRED', 'expired'),
    }));
    await apiClient.get('/attendance/me/today').catch(() => undefined);
    expect(localStorage.getItem('access_token')).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(useAuthStore.getState().sessionEndedReason).toBe('This account is set up for attendance only.');
  });

  it.each([
    ['401', fail(401, 'INVALID_REFRESH_TOKEN', 'Invalid refresh token'), null],
    ['403 for an account without desktop access', fail(403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', 'Attendance only.'), 'Attendance only.'],
  ])('a renewal ahead of expiry refused with %s ends the session once and empties the native context', async (_name, refusal, reason) => {
    signedIn({ access: jwt(60), refresh: 'r-1' });
    useAuthStore.setState({ isAuthenticated: true, isLoading: false, user: { id: 1 } });
    fake.http(serve({
      'POST /auth/refresh': refusal,
      'GET /a': fail(401, 'UNAUTHORIZED', 'no token'),
      'GET /b': fail(401, 'UNAUTHORIZED', 'no token'),
    }));
    await Promise.all([apiClient.get('/a').catch(() => undefined), apiClient.get('/b').catch(() => undefined)]);
    expect(reqs('/auth/refresh')).toHaveLength(1);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, sessionEndedReason: reason });
    // one session end: the native side is told once, with the tokens gone
    expect(fake.callsOf('set_auth_context')).toEqual([expect.objectContaining({ accessToken: '', refreshToken: '' })]);
    expect(fake.callsOf('set_clock_status')).toEqual([{ clocked: false }]);
  });

  it('a second 401 after the retry ends the session', async () => {
    signedIn({ access: jwt(3600), refresh: 'r-1' });
    useAuthStore.setState({ isAuthenticated: true, isLoading: false });
    fake.http(serve({
      'POST /auth/refresh': ok({ accessToken: jwt(900), refreshToken: 'r-2' }),
      'GET /x': fail(401, 'INVALID_TOKEN', 'bad'),
    }));
    await apiClient.get('/x').catch(() => undefined);
    expect(reqs('/x')).toHaveLength(2);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('a 401 after sign-out ends nothing more: no refresh, no second session end', async () => {
    useAuthStore.setState({ isAuthenticated: false, isLoading: false, sessionEndedReason: null });
    const ended = vi.spyOn(useAuthStore.getState(), 'sessionExpired');
    fake.http(serve({ 'POST /desktop-tracking/me/app-usage': fail(401, 'UNAUTHORIZED', 'no token') }));
    const err = (await apiClient.post('/desktop-tracking/me/app-usage', { segments: [] }).catch((e) => e)) as AxiosError;
    expect(err.response?.status).toBe(401);
    expect(fake.requests.map(apiPath)).toEqual(['/desktop-tracking/me/app-usage']);
    expect(ended).not.toHaveBeenCalled();
    expect(fake.callsOf('set_auth_context')).toHaveLength(0);
  });

  it.each([
    { name: 'a 401', reply: fail(401, 'INVALID_TOKEN', 'bad') },
    { name: 'an account without desktop access', reply: fail(403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', 'Attendance only.') },
  ])("a request that brings its own token, refused with $name, leaves the stored session alone", async ({ reply }) => {
    // The stored pair is the next employee's; the request carries a signed-out session's token.
    signedIn({ access: jwt(60), refresh: 'r-next' });
    useAuthStore.setState({ isAuthenticated: true, isLoading: false });
    fake.http(serve({ 'POST /auth/refresh': ok({ accessToken: jwt(900), refreshToken: 'r-2' }), 'POST /x': reply }));
    await apiClient.post('/x', undefined, { headers: { Authorization: 'Bearer earlier' } }).catch(() => undefined);
    expect(fake.requests.map((r) => [apiPath(r), r.header('authorization')])).toEqual([['/x', 'Bearer earlier']]);
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
    expect(localStorage.getItem('refresh_token')).toBe('r-next');
  });

  it('a refresh reply without a refresh token keeps the stored one', async () => {
    signedIn({ access: jwt(10), refresh: 'r-keep' });
    const fresh = jwt(900);
    fake.http(serve({ 'POST /auth/refresh': ok({ accessToken: fresh }) }));
    expect(await refreshAccessToken()).toBe(fresh);
    expect(localStorage.getItem('refresh_token')).toBe('r-keep');
    expect(fake.callsOf('set_auth_context').at(-1)).toMatchObject({ refreshToken: 'r-keep' });
  });

  it('without a refresh token there is nothing to refresh', async () => {
    localStorage.setItem('access_token', jwt(10));
    expect(await refreshAccessToken()).toBeNull();
    expect(fake.requests).toHaveLength(0);
  });
});

describe('the refresh made by the native side', () => {
  const pair = (access: string, refresh: string) => ({ status: 200, body: JSON.stringify({ success: true, data: { accessToken: access, refreshToken: refresh } }) });
  it.each([
    { name: 'a pair stores it and signs nothing out', answer: pair('a-native', 'r-native'), access: 'a-native', refresh: 'r-native', signedIn: true },
    { name: 'a refusal of the service ends the session', answer: { status: 401, body: '{"success":false,"code":"INVALID_REFRESH_TOKEN"}' }, access: null, refresh: null, signedIn: false },
    { name: 'no reply keeps the tokens and the session', fails: 'refresh request failed: Could not connect to server', access: 'a-old', refresh: 'r-1', signedIn: true },
  ])('$name', async ({ answer, fails, access, refresh, signedIn: stays }) => {
    signedIn({ access: 'a-old', refresh: 'r-1' });
    useAuthStore.setState({ isAuthenticated: true, isLoading: false, user: { id: 1 } });
    fake.on('refresh_auth_context', () => {
      if (fails) throw fails;
      return answer;
    });
    await refreshAccessToken();
    expect(fake.callsOf('refresh_auth_context')).toEqual([expect.objectContaining({ refreshToken: 'r-1', tenantId: 'demo' })]);
    // The page itself sends nothing: the native side asked the service, or answered from its pair.
    expect(fake.requests).toHaveLength(0);
    expect(localStorage.getItem('access_token')).toBe(access);
    expect(localStorage.getItem('refresh_token')).toBe(refresh);
    expect(useAuthStore.getState().isAuthenticated).toBe(stays);
  });

  it('an IP block in its answer latches like any reply', async () => {
    signedIn({ access: 'a-old', refresh: 'r-1' });
    useAuthStore.setState({ isAuthenticated: true, isLoading: false, user: { id: 1 } });
    fake.on('refresh_auth_context', () => ({ status: 403, body: JSON.stringify({ success: false, code: 'IP_BLOCKED', error_code: 'IP_BLOCKED' }) }));
    expect(await refreshAccessToken()).toBeNull();
    expect(isIpBlocked()).toBe(true);
    expect(useAuthStore.getState().sessionEndedReason).toBe(IP_BLOCKED_MESSAGE);
  });
});

describe('replies the whole interface reacts to', () => {
  it('an IP block while signed in ends the session once, and nothing more is sent', async () => {
    signedIn();
    useAuthStore.setState({ isAuthenticated: true, isLoading: false });
    fake.http(() => fail(403, 'IP_BLOCKED', IP_BLOCKED_MESSAGE));
    await apiClient.get('/attendance/me/today').catch(() => undefined);
    expect(isIpBlocked()).toBe(true);
    expect(useAuthStore.getState().sessionEndedReason).toBe(IP_BLOCKED_MESSAGE);
    const sent = fake.requests.length;
    const err = (await apiClient.post('/auth/login', {}).catch((e) => e)) as AxiosError<{ code: string }>;
    expect(err.code).toBe('IP_BLOCKED');
    expect(err.message).toBe(IP_BLOCKED_MESSAGE);
    expect(err.response?.status).toBe(403);
    expect(err.response?.data.code).toBe('IP_BLOCKED');
    expect(await refreshAccessToken()).toBeNull();
    expect(fake.requests.length).toBe(sent);
  });

  it('an IP block while signed out only fails that call', async () => {
    fake.http(() => fail(403, 'IP_BLOCKED', IP_BLOCKED_MESSAGE));
    await apiClient.post('/auth/login', {}).catch(() => undefined);
    expect(isIpBlocked()).toBe(false);
    fake.http(serve({ 'POST /auth/login': ok({}) }));
    await apiClient.post('/auth/login', {});
  });

  it('checkIpBlockedResponse reads a copy of a raw reply', async () => {
    signedIn();
    fake.http(() => fail(403, 'IP_BLOCKED', IP_BLOCKED_MESSAGE));
    const reply = await shellFetch('http://127.0.0.1:3005/api/v1/sse/events');
    expect(await checkIpBlockedResponse(reply)).toBe(true);
    expect(await reply.json()).toMatchObject({ code: 'IP_BLOCKED' });
    expect(isIpBlocked()).toBe(true);
  });

  it('a wrong desktop application opens the gate once, keeping the session', async () => {
    signedIn();
    useAuthStore.setState({ isAuthenticated: true, isLoading: false });
    let n = 0;
    fake.http(() => fail(403, 'WRONG_DESKTOP_APP', `wrong ${++n}`, { requiredAppName: 'Qorva HR', callerAppName: 'Other', downloadUrl: 'https://x' }));
    await apiClient.get('/x').catch(() => undefined);
    await apiClient.get('/x').catch(() => undefined);
    expect(useAppGateStore.getState()).toMatchObject({ blocked: true, message: 'wrong 1', details: { callerAppName: 'Other' } });
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });

  it('an account without desktop access outside sign-in ends the session with its message', async () => {
    signedIn();
    useAuthStore.setState({ isAuthenticated: true, isLoading: false });
    fake.http(() => fail(403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', 'Attendance only.'));
    await apiClient.get('/attendance/me/today').catch(() => undefined);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(useAuthStore.getState().sessionEndedReason).toBe('Attendance only.');
  });
});
