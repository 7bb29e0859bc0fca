import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDevApi, client, request, jwtPayload } from '../test-support/harness.js';

let srv;
let c;
before(async () => {
  srv = await startDevApi();
  c = client(srv.base);
});
after(() => srv.close());

const T = { 'x-tenant-id': 'demo' };
const login = (identifier, password, headers = T) => c.api('POST', '/auth/login', { headers, body: { identifier, password } });
const verify = (tempToken, code) => c.api('POST', '/auth/2fa/verify', { body: { tempToken, code } });
const resetPw = (tempToken, newPassword) => c.api('POST', '/auth/first-login/reset-password', { body: { tempToken, newPassword } });

function assertTokens(r) {
  assert.equal(r.status, 200, r.text);
  assert.equal(r.body.success, true);
  assert.equal(typeof r.body.data.accessToken, 'string');
  assert.equal(typeof r.body.data.refreshToken, 'string');
  assert.equal(jwtPayload(r.body.data.accessToken).typ, 'access');
}

function assertError(r, status, code) {
  assert.equal(r.status, status, r.text);
  assert.equal(r.body.success, false);
  assert.equal(r.body.code, code);
  assert.equal(r.body.error_code, code);
  assert.equal(typeof r.body.message, 'string');
  assert.ok('details' in r.body);
}

// Each case is a sign-in run from a fresh reset; `steps` get the previous reply.
const signInCases = [
  { name: 'password sign-in by e-mail', run: async () => assertTokens(await login('demo@qorva.test', 'demo1234')) },
  { name: 'e-mail matches without regard to case', run: async () => assertTokens(await login('Demo@Qorva.TEST', 'demo1234')) },
  { name: 'password sign-in by employee ID', run: async () => assertTokens(await login('EMP-001', 'demo1234')) },
  { name: 'password sign-in by mobile number', run: async () => assertTokens(await login('+15550100001', 'demo1234')) },
  { name: 'wrong password', run: async () => assertError(await login('demo@qorva.test', 'nope'), 401, 'INVALID_CREDENTIALS') },
  { name: 'account of another workspace', run: async () => assertError(await login('other@acme.test', 'demo1234'), 401, 'INVALID_CREDENTIALS') },
  { name: 'no workspace header', run: async () => assertError(await login('demo@qorva.test', 'demo1234', {}), 400, 'TENANT_REQUIRED') },
  { name: 'unknown workspace', run: async () => assertError(await login('demo@qorva.test', 'demo1234', { 'x-tenant-id': 'nowhere' }), 404, 'TENANT_NOT_FOUND') },
  {
    name: 'missing fields list each field in details',
    run: async () => {
      const r = await c.api('POST', '/auth/login', { headers: T, body: {} });
      assertError(r, 400, 'VALIDATION_ERROR');
      assert.deepEqual(r.body.details.map((d) => d.field), ['identifier', 'password']);
      assert.ok(r.body.details.every((d) => typeof d.message === 'string'));
    },
  },
  {
    name: 'attendance-only account is refused',
    run: async () => {
      const r = await login('nodesktop@qorva.test', 'demo1234');
      assertError(r, 403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP');
      assert.ok(r.body.message.length > 0);
    },
  },
  {
    name: 'two-factor with the authenticator code',
    run: async () => {
      const r = await login('twofa@qorva.test', 'demo1234');
      assert.equal(r.status, 200);
      assert.equal(r.body.data.requiresTwoFactor, true);
      assert.equal(r.body.data.accessToken, undefined);
      assertTokens(await verify(r.body.data.tempToken, '123456'));
    },
  },
  {
    name: 'two-factor: a wrong code can be retried, the temporary token is single-use',
    run: async () => {
      const { tempToken } = (await login('twofa@qorva.test', 'demo1234')).body.data;
      const wrong = await verify(tempToken, '000000');
      assertError(wrong, 401, 'INVALID_2FA_CODE');
      assert.equal(wrong.body.message, 'Invalid verification code');
      assertTokens(await verify(tempToken, '123456'));
      assertError(await verify(tempToken, '123456'), 401, 'INVALID_TEMP_TOKEN');
    },
  },
  {
    name: 'two-factor: a backup code works once',
    run: async () => {
      assertTokens(await verify((await login('twofa@qorva.test', 'demo1234')).body.data.tempToken, '11112222'));
      assertError(await verify((await login('twofa@qorva.test', 'demo1234')).body.data.tempToken, '11112222'), 401, 'INVALID_2FA_CODE');
    },
  },
  {
    name: 'first login asks for a new password, then the new one signs in',
    run: async () => {
      const r = await login('firstlogin@qorva.test', 'welcome123');
      assert.equal(r.body.data.requiresPasswordReset, true);
      assertError(await resetPw(r.body.data.tempToken, 'short'), 400, 'VALIDATION_ERROR');
      assertTokens(await resetPw(r.body.data.tempToken, 'brand-new-pass'));
      assertTokens(await login('firstlogin@qorva.test', 'brand-new-pass'));
      assertError(await login('firstlogin@qorva.test', 'welcome123'), 401, 'INVALID_CREDENTIALS');
    },
  },
  {
    name: 'two-factor then first-login password, each with its own temporary token',
    run: async () => {
      const first = (await login('twofa-firstlogin@qorva.test', 'welcome123')).body.data;
      assert.equal(first.requiresTwoFactor, true);
      const second = await verify(first.tempToken, '123456');
      assert.equal(second.body.data.requiresPasswordReset, true);
      assert.notEqual(second.body.data.tempToken, first.tempToken);
      assertError(await resetPw(first.tempToken, 'brand-new-pass'), 401, 'INVALID_TEMP_TOKEN');
      assertTokens(await resetPw(second.body.data.tempToken, 'brand-new-pass'));
    },
  },
  {
    name: 'a 2FA temporary token cannot set a password',
    run: async () => {
      const { tempToken } = (await login('twofa@qorva.test', 'demo1234')).body.data;
      assertError(await resetPw(tempToken, 'brand-new-pass'), 401, 'INVALID_TEMP_TOKEN');
    },
  },
  {
    name: 'two-factor switched on for the demo account by the control interface',
    run: async () => {
      await c.control('POST', '/accounts', { email: 'demo@qorva.test', twoFactor: true, twoFactorCode: '654321' });
      const r = await login('demo@qorva.test', 'demo1234');
      assert.equal(r.body.data.requiresTwoFactor, true);
      assertTokens(await verify(r.body.data.tempToken, '654321'));
    },
  },
  {
    name: 'signed-in user',
    run: async () => {
      const t = (await login('admin@qorva.test', 'demo1234')).body.data;
      const r = await c.api('GET', '/auth/me', { headers: { ...T, Authorization: `Bearer ${t.accessToken}` } });
      assert.equal(r.status, 200);
      assert.equal(r.body.data.email, 'admin@qorva.test');
      assert.equal(r.body.data.first_name, 'Hana');
      assert.deepEqual(r.body.data.roleNames, ['Employee', 'HR Manager']);
      // The employee record behind the account, by which tasks are assigned.
      assert.deepEqual(r.body.data.employee, {
        id: 'demo-user-5', first_name: 'Hana', last_name: r.body.data.last_name, employee_code: 'EMP-005', email: 'admin@qorva.test',
      });
    },
  },
];

for (const tc of signInCases) {
  test(`sign-in: ${tc.name}`, async () => {
    await c.control('POST', '/reset');
    await tc.run();
  });
}

test('refresh tokens rotate and a used one is refused', async () => {
  await c.control('POST', '/reset');
  const first = (await login('demo@qorva.test', 'demo1234')).body.data;
  const refresh = (token, headers = T) => c.api('POST', '/auth/refresh', { headers, body: { refreshToken: token } });
  const second = await refresh(first.refreshToken);
  assertTokens(second);
  assert.notEqual(second.body.data.refreshToken, first.refreshToken);
  const me = await c.api('GET', '/auth/me', { headers: { ...T, Authorization: `Bearer ${second.body.data.accessToken}` } });
  assert.equal(me.status, 200);

  const steps = [
    { name: 'used token again', token: first.refreshToken, status: 401, code: 'REFRESH_TOKEN_REUSED' },
    { name: 'unknown token', token: 'rt_nothing', status: 401, code: 'INVALID_REFRESH_TOKEN' },
    { name: 'other workspace header', token: second.body.data.refreshToken, headers: { 'x-tenant-id': 'acme' }, status: 403, code: 'TENANT_MISMATCH' },
    { name: 'the newest token, without workspace header (tokens carry it)', token: second.body.data.refreshToken, headers: {}, status: 200 },
    { name: 'the newest token is now used too', token: second.body.data.refreshToken, status: 401, code: 'REFRESH_TOKEN_REUSED' },
  ];
  for (const s of steps) {
    const r = await refresh(s.token, s.headers ?? T);
    if (s.status === 200) assertTokens(r);
    else assertError(r, s.status, s.code);
  }
  assertError(await c.api('POST', '/auth/refresh', { headers: T, body: {} }), 400, 'VALIDATION_ERROR');
});

test('refresh: grace window, revocation and attendance-only accounts', async () => {
  await c.control('POST', '/reset');
  const refresh = (token) => c.api('POST', '/auth/refresh', { headers: T, body: { refreshToken: token } });
  await c.control('POST', '/config', { refreshGraceSeconds: 30 });
  const t = (await c.control('POST', '/tokens', {})).body;
  assertTokens(await refresh(t.refreshToken));
  assertTokens(await refresh(t.refreshToken));

  const u = (await c.control('POST', '/tokens', {})).body;
  await c.control('POST', '/tokens/revoke', { access: false });
  assertError(await refresh(u.refreshToken), 401, 'INVALID_REFRESH_TOKEN');
  const me = await c.api('GET', '/auth/me', { headers: { ...T, Authorization: `Bearer ${u.accessToken}` } });
  assert.equal(me.status, 200, 'access tokens survive a refresh-only revocation');

  const v = (await c.control('POST', '/tokens', {})).body;
  await c.control('POST', '/accounts', { email: 'demo@qorva.test', noDesktop: 'Use the web app, please.' });
  const r = await refresh(v.refreshToken);
  assertError(r, 403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP');
  assert.equal(r.body.message, 'Use the web app, please.');
});

test('bearer and workspace checks on a protected route', async () => {
  await c.control('POST', '/reset');
  const good = (await c.control('POST', '/tokens', {})).body.accessToken;
  const expired = (await c.control('POST', '/tokens', { ttlSeconds: -5 })).body.accessToken;
  const [h, p, s] = good.split('.');
  const tampered = `${h}.${p}.${s.slice(0, -2)}${s.endsWith('AA') ? 'BB' : 'AA'}`;
  const otherPayload = Buffer.from(JSON.stringify({ ...jwtPayload(good), sub: 'demo-user-5' })).toString('base64url');
  const forged = `${h}.${otherPayload}.${s}`;
  const cases = [
    { name: 'valid token', headers: { ...T, Authorization: `Bearer ${good}` }, status: 200 },
    { name: 'no Authorization', headers: T, status: 401, code: 'UNAUTHORIZED' },
    { name: 'not a bearer', headers: { ...T, Authorization: `Basic ${good}` }, status: 401, code: 'UNAUTHORIZED' },
    { name: 'not a JWT', headers: { ...T, Authorization: 'Bearer garbage' }, status: 401, code: 'INVALID_TOKEN' },
    { name: 'bad signature', headers: { ...T, Authorization: `Bearer ${tampered}` }, status: 401, code: 'INVALID_TOKEN' },
    { name: 'payload changed', headers: { ...T, Authorization: `Bearer ${forged}` }, status: 401, code: 'INVALID_TOKEN' },
    { name: 'expired', headers: { ...T, Authorization: `Bearer ${expired}` }, status: 401, code: 'TOKEN_EXPIRED' },
    { name: 'no workspace header', headers: { Authorization: `Bearer ${good}` }, status: 400, code: 'TENANT_REQUIRED' },
    { name: 'another workspace', headers: { 'x-tenant-id': 'acme', Authorization: `Bearer ${good}` }, status: 403, code: 'TENANT_MISMATCH' },
  ];
  for (const tc of cases) {
    const r = await c.api('GET', '/auth/me', { headers: tc.headers });
    if (tc.status === 200) assert.equal(r.status, 200, tc.name);
    else assertError(r, tc.status, tc.code);
  }
  await c.control('POST', '/reset');
  assertError(await c.api('GET', '/auth/me', { headers: { ...T, Authorization: `Bearer ${good}` } }), 401, 'INVALID_TOKEN');
});

test('access tokens are strict base64url JWTs whose lifetime tests can shorten', async () => {
  await c.control('POST', '/reset');
  await c.control('POST', '/config', { accessTokenTtlSeconds: 1 });
  const t = (await login('demo@qorva.test', 'demo1234')).body.data;
  const [h, p] = t.accessToken.split('.');
  assert.match(t.accessToken, /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/);
  assert.deepEqual(JSON.parse(Buffer.from(h, 'base64url')), { alg: 'HS256', typ: 'JWT' });
  const claims = JSON.parse(Buffer.from(p, 'base64url'));
  assert.equal(claims.exp - claims.iat, 1);
  assert.ok(Number.isInteger(claims.exp));
  assert.equal(t.expiresIn, 1);
  await new Promise((r) => setTimeout(r, 2100));
  const r = await c.api('GET', '/auth/me', { headers: { ...T, Authorization: `Bearer ${t.accessToken}` } });
  assertError(r, 401, 'TOKEN_EXPIRED');
});

test('password reset request answers alike for known and unknown addresses', async () => {
  await c.control('POST', '/reset');
  const cases = [
    { email: 'demo@qorva.test', headers: T, status: 200, known: true },
    { email: 'nobody@qorva.test', headers: T, status: 200, known: false },
    { email: 'not-an-address', headers: T, status: 400, code: 'VALIDATION_ERROR' },
    { email: 'demo@qorva.test', headers: {}, status: 400, code: 'TENANT_REQUIRED' },
    { email: 'demo@qorva.test', headers: { 'x-tenant-id': 'nowhere' }, status: 404, code: 'TENANT_NOT_FOUND' },
  ];
  for (const tc of cases) {
    const r = await c.api('POST', '/auth/forgot-password', { headers: tc.headers, body: { email: tc.email } });
    if (tc.status === 200) {
      assert.equal(r.status, 200);
      assert.equal(r.body.success, true);
    } else assertError(r, tc.status, tc.code);
  }
  const mails = (await c.control('GET', '/outbox')).body.mails;
  assert.deepEqual(mails.map((m) => [m.email, m.known]), [['demo@qorva.test', true], ['nobody@qorva.test', false]]);
});

test('CORS: preflights and allowed origins', async () => {
  await c.control('POST', '/reset');
  const pre = await request(srv.base, 'OPTIONS', '/api/v1/auth/login', {
    headers: { Origin: 'http://localhost:5173', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-tenant-id' },
  });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers['access-control-allow-origin'], 'http://localhost:5173');
  assert.equal(pre.headers['access-control-allow-headers'], 'content-type,x-tenant-id');
  assert.match(pre.headers['access-control-allow-methods'], /POST/);
  const pna = await request(srv.base, 'OPTIONS', '/api/v1/auth/me', {
    headers: { Origin: 'https://app.test', 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Private-Network': 'true' },
  });
  assert.equal(pna.headers['access-control-allow-private-network'], 'true');

  const plain = await login('demo@qorva.test', 'demo1234', { ...T, Origin: 'https://tauri.localhost' });
  assert.equal(plain.headers['access-control-allow-origin'], 'https://tauri.localhost');

  await c.control('POST', '/config', { corsOrigins: ['https://allowed.test'] });
  const refused = await request(srv.base, 'OPTIONS', '/api/v1/auth/login', { headers: { Origin: 'https://evil.test', 'Access-Control-Request-Method': 'POST' } });
  assert.equal(refused.headers['access-control-allow-origin'], undefined);
  const allowed = await request(srv.base, 'GET', '/__dev/health', { headers: { Origin: 'https://allowed.test' } });
  assert.equal(allowed.headers['access-control-allow-origin'], 'https://allowed.test');
});
