import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDevApi, client, request } from '../test-support/harness.js';

let srv;
let c;
before(async () => {
  srv = await startDevApi();
  c = client(srv.base);
});
after(() => srv.close());

const requests = async (query = '') => (await c.control('GET', `/requests${query}`)).body.requests;

test('request log keeps method, path, query, headers in order and the body as sent', async () => {
  await c.control('POST', '/reset');
  const me = await c.signIn();
  const sent = [
    { method: 'POST', path: '/attendance/me/keep-alive', headers: { Origin: 'https://app.local', 'x-tenant-id': 'demo', 'x-app-source': 'desktop', 'x-agent-id': 'agent-this', Authorization: me.headers.Authorization, 'x-app-version': '1.0.26' }, body: { idleSeconds: 3 } },
    { method: 'POST', path: '/tasks/42/time-entries/stop', headers: { 'X-Tenant-Id': 'demo', Authorization: me.headers.Authorization } },
    { method: 'GET', path: '/attendance/me/logs?from=2025-03-03&to=2025-03-09&tag=a&tag=b', headers: me.headers },
    { method: 'POST', path: '/attendance/me/clock-out', headers: me.headers, rawBody: 'not json', contentType: 'text/plain' },
  ];
  await c.control('DELETE', '/requests');
  for (const s of sent) {
    const headers = s.contentType ? { ...s.headers, 'Content-Type': s.contentType } : s.headers;
    await c.api(s.method, s.path, { headers, body: s.body, rawBody: s.rawBody });
  }
  const log = await requests();
  assert.equal(log.length, sent.length);

  const [ka, stop, logs, bad] = log;
  assert.equal(ka.method, 'POST');
  assert.equal(ka.path, '/attendance/me/keep-alive');
  assert.equal(ka.url, '/api/v1/attendance/me/keep-alive');
  const names = ka.headers.map(([n]) => n);
  assert.deepEqual(names.slice(0, 6), ['Origin', 'x-tenant-id', 'x-app-source', 'x-agent-id', 'Authorization', 'x-app-version']);
  assert.deepEqual(ka.body, { idleSeconds: 3 });
  assert.equal(ka.bodyText, '{"idleSeconds":3}');
  assert.equal(ka.status, 200);

  assert.equal(stop.body, null);
  assert.equal(stop.bodyText, '');
  assert.ok(stop.headers.some(([n]) => n === 'X-Tenant-Id'), 'header names keep their spelling');
  assert.ok(!stop.headers.some(([n]) => n.toLowerCase() === 'content-type'));

  assert.equal(logs.path, '/attendance/me/logs');
  assert.deepEqual(logs.query, { from: '2025-03-03', to: '2025-03-09', tag: ['a', 'b'] });

  assert.equal(bad.body, 'not json');
  assert.equal(bad.status, 400);

  const filtered = [
    ['?method=GET', 1],
    ['?path=/attendance/*', 3],
    ['?path=/tasks/42/time-entries/stop', 1],
    [`?since=${stop.seq}`, 2],
  ];
  for (const [q, n] of filtered) assert.equal((await requests(q)).length, n, q);
  assert.equal((await c.control('DELETE', '/requests')).status, 200);
  assert.equal((await requests()).length, 0);
});

test('control requests are not logged; unknown service paths answer 404 in the envelope', async () => {
  await c.control('POST', '/reset');
  await c.control('GET', '/state');
  const r = await request(srv.base, 'GET', '/api/v1/no/such/route');
  assert.equal(r.status, 404);
  assert.deepEqual([r.body.success, r.body.code], [false, 'NOT_FOUND']);
  const log = await requests();
  assert.deepEqual(log.map((e) => [e.path, e.status]), [['/no/such/route', 404]]);
});

// Each preset answered on any route, before authentication.
const presetCases = [
  ['IP_BLOCKED', 403, '/auth/login'],
  ['WRONG_DESKTOP_APP', 403, '/attendance/me/today'],
  ['ATTENDANCE_ACCOUNT_NO_DESKTOP', 403, '/auth/me'],
  ['DESKTOP_UPDATE_REQUIRED', 426, '/attendance/me/clock-in'],
  ['DESKTOP_VERSION_UNKNOWN', 426, '/attendance/me/clock-in'],
  ['PERMISSION_DENIED', 403, '/tasks/42/time-entries/stop'],
  ['SESSION_OWNED_BY_OTHER_DEVICE', 409, '/attendance/me/clock-out'],
  ['NOT_CLOCKED_IN', 400, '/attendance/me/clock-out'],
  ['ALREADY_CLOCKED_IN', 400, '/attendance/me/clock-in'],
  ['UNAUTHORIZED', 401, '/attendance/me/keep-alive'],
  ['SERVER_ERROR', 500, '/attendance/me/keep-alive'],
];

for (const [preset, status, path] of presetCases) {
  test(`fault preset ${preset}`, async () => {
    await c.control('POST', '/reset');
    const me = await c.signIn();
    const { id } = (await c.control('POST', '/faults', { path, preset, times: 1 })).body;
    const r = await c.api('POST', path, { headers: me.headers, body: {} });
    assert.equal(r.status, status);
    assert.equal(r.body.success, false);
    assert.equal(r.body.code, preset === 'SERVER_ERROR' ? 'INTERNAL_ERROR' : preset);
    assert.equal(r.body.error_code, r.body.code);
    assert.ok(r.body.message);
    const log = await requests();
    assert.equal(log.at(-1).fault, id);
    await c.api('POST', path, { headers: me.headers, body: {} });
    assert.equal((await requests()).at(-1).fault, null, 'times: 1 applies once');
  });
}

test('fault preset details', async () => {
  await c.control('POST', '/reset');
  await c.control('POST', '/faults', { path: '/attendance/me/clock-in', preset: 'DESKTOP_UPDATE_REQUIRED' });
  await c.control('POST', '/faults', { path: '/attendance/me/today', preset: 'WRONG_DESKTOP_APP' });
  await c.control('POST', '/faults', { path: '/auth/login', preset: 'IP_BLOCKED' });
  const h = { 'x-app-version': '1.0.26', 'x-app-variant': 'tamsel' };
  const upd = await c.api('POST', '/attendance/me/clock-in', { headers: h });
  assert.deepEqual(upd.body.details, { minVersion: '9.9.9', currentVersion: '1.0.26' });
  const wrong = await c.api('GET', '/attendance/me/today', { headers: h });
  assert.deepEqual(Object.keys(wrong.body.details).sort(), ['callerAppName', 'downloadUrl', 'requiredAppName']);
  const ip = await c.api('POST', '/auth/login', { headers: h });
  assert.equal(ip.body.message, 'Your access has been blocked due to security restrictions. Please contact your administrator for assistance.');
});

test('fault rules: own replies, exact bodies, method and path matching, removal', async () => {
  await c.control('POST', '/reset');
  const me = await c.signIn();
  const rules = [
    { method: 'GET', path: '/attendance/*', status: 503, code: 'MAINTENANCE', message: 'Back soon', details: { retryAfter: 5 } },
    { method: 'POST', path: '/attendance/me/keep-alive', body: { success: true } },
    { path: '/auth/refresh', status: 302, body: '<html>moved</html>' },
  ];
  const ids = [];
  for (const r of rules) ids.push((await c.control('POST', '/faults', r)).body.id);
  const cases = [
    { method: 'GET', path: '/attendance/me/today', status: 503, check: (b) => assert.deepEqual(b, { success: false, code: 'MAINTENANCE', error_code: 'MAINTENANCE', message: 'Back soon', details: { retryAfter: 5 } }) },
    { method: 'GET', path: '/attendance/shift', status: 503 },
    { method: 'POST', path: '/attendance/me/keep-alive', status: 200, check: (b) => assert.deepEqual(b, { success: true }) },
    { method: 'POST', path: '/attendance/me/clock-in', status: 201 },
    { method: 'POST', path: '/auth/refresh', status: 302, check: (b) => assert.equal(b, '<html>moved</html>') },
  ];
  for (const tc of cases) {
    const r = await c.api(tc.method, tc.path, { headers: me.headers, body: tc.method === 'POST' ? {} : undefined });
    assert.equal(r.status, tc.status, `${tc.method} ${tc.path}`);
    tc.check?.(r.body);
  }
  assert.equal((await c.control('DELETE', `/faults/${ids[0]}`)).status, 200);
  assert.equal((await c.api('GET', '/attendance/shift', { headers: me.headers })).status, 200);
  assert.equal((await c.control('GET', '/faults')).body.faults.length, 2);
  await c.control('DELETE', '/faults');
  assert.equal((await c.api('POST', '/attendance/me/keep-alive', { headers: me.headers, body: {} })).body.data.clockedIn, true);
  assert.equal((await c.control('POST', '/faults', { preset: 'NOPE' })).status, 400);
  assert.equal((await c.control('POST', '/faults', { drop: 'sometimes' })).status, 400);
});

test('fault rules: delays and dropped connections, before and after handling', async () => {
  await c.control('POST', '/reset');
  const me = await c.signIn();
  await c.control('POST', '/faults', { path: '/attendance/me/clock-in', drop: 'after', times: 1 });
  const lost = await c.api('POST', '/attendance/me/clock-in', { headers: me.headers });
  assert.ok(lost.error, 'no reply reaches the client');
  const rec = (await c.api('GET', '/attendance/me/today', { headers: me.headers })).body.data;
  assert.notEqual(rec.session_clock_in, null, 'but the session was opened');

  await c.control('POST', '/faults', { path: '/attendance/me/clock-out', drop: 'before', times: 1 });
  assert.ok((await c.api('POST', '/attendance/me/clock-out', { headers: me.headers })).error);
  const still = (await c.api('GET', '/attendance/me/today', { headers: me.headers })).body.data;
  assert.notEqual(still.session_clock_in, null, 'nothing was handled');
  const log = await requests('?path=/attendance/me/clock-*');
  assert.deepEqual(log.map((e) => e.status), [null, null]);

  await c.control('POST', '/faults', { path: '/attendance/me/keep-alive', delayMs: 300, times: 1 });
  let t0 = Date.now();
  const slow = await c.api('POST', '/attendance/me/keep-alive', { headers: me.headers, body: {} });
  assert.equal(slow.status, 200);
  assert.ok(Date.now() - t0 >= 280);

  await c.control('POST', '/config', { delayMs: 200 });
  t0 = Date.now();
  await c.api('GET', '/attendance/shift', { headers: me.headers });
  assert.ok(Date.now() - t0 >= 180);
});

test('state switches: IP block, required app variant, attendance-only account', async () => {
  await c.control('POST', '/reset');
  const me = await c.signIn();
  const cases = [
    { config: { ipBlocked: true }, path: '/auth/login', status: 403, code: 'IP_BLOCKED' },
    { config: { ipBlocked: true }, path: '/attendance/me/keep-alive', status: 403, code: 'IP_BLOCKED' },
    { config: { requiredAppVariant: 'qorva' }, path: '/attendance/me/keep-alive', headers: { 'x-app-variant': 'tamsel' }, status: 403, code: 'WRONG_DESKTOP_APP' },
    { config: { requiredAppVariant: 'qorva' }, path: '/attendance/me/keep-alive', status: 200, note: 'no variant header (the native client)' },
    { config: { requiredAppVariant: 'tamsel' }, path: '/attendance/me/keep-alive', headers: { 'x-app-variant': 'tamsel' }, status: 200 },
    { account: { noDesktop: true }, path: '/attendance/me/keep-alive', status: 403, code: 'ATTENDANCE_ACCOUNT_NO_DESKTOP' },
  ];
  for (const tc of cases) {
    await c.control('POST', '/config', { ipBlocked: false, requiredAppVariant: null });
    await c.control('POST', '/accounts', { email: 'demo@qorva.test', noDesktop: false });
    if (tc.config) await c.control('POST', '/config', tc.config);
    if (tc.account) await c.control('POST', '/accounts', { email: 'demo@qorva.test', ...tc.account });
    const r = await c.api('POST', tc.path, { headers: { ...me.headers, ...(tc.headers || {}), 'x-tenant-id': 'demo' }, body: {} });
    assert.equal(r.status, tc.status, JSON.stringify(tc));
    if (tc.code) assert.equal(r.body.code, tc.code);
  }
  assert.equal((await c.control('POST', '/config', { noSuchKey: 1 })).status, 400);
});

test('inactivity policy: defaults, merge, replace', async () => {
  await c.control('POST', '/reset');
  const me = await c.signIn();
  const read = async () => (await c.api('GET', '/desktop-inactivity/me/policy', { headers: me.headers })).body.data;
  const p = await read();
  assert.equal(p.inactivity.enabled, true);
  assert.equal(p.heartbeat.intervalSeconds, 300);
  assert.deepEqual(p.idleClockOut, { enabled: true, thresholdSeconds: 600 });
  assert.ok(p.inactivity.breakReasons.every((r) => r.code && r.label));

  await c.control('POST', '/policy', { idleClockOut: { thresholdSeconds: 120 }, heartbeat: { intervalSeconds: 60 } });
  const merged = await read();
  assert.deepEqual(merged.idleClockOut, { enabled: true, thresholdSeconds: 120 });
  assert.equal(merged.heartbeat.timeoutMinutes, 15);

  await c.control('PUT', '/policy', { policy: { idleClockOut: { thresholdMinutes: 5 } } });
  assert.deepEqual(await read(), { idleClockOut: { thresholdMinutes: 5 } });
});

test('inactivity periods: kept by start, closed when sent again, refused while tracking is off', async () => {
  await c.control('POST', '/reset');
  const me = await c.signIn();
  const post = (periods) => c.api('POST', '/desktop-inactivity/me/periods', { headers: me.headers, body: { periods } });
  const t = (minAgo) => new Date(Date.now() - minAgo * 60000).toISOString();
  const a = t(30);
  const b = t(10);
  let r = await post([{ startedAt: a, endedAt: t(20) }, { startedAt: b, endedAt: null }]);
  assert.deepEqual(r.body.data, { trackingEnabled: true, accepted: 2 });
  r = await post([{ startedAt: b, endedAt: t(5) }]);
  const day = new Date().toISOString().slice(0, 10);
  const rows = (await c.api('GET', `/desktop-inactivity/me/periods?from=${day}&to=${day}`, { headers: me.headers })).body.data;
  const visible = rows.filter((x) => x.started_at.slice(0, 10) === day);
  assert.ok(visible.length >= 1);
  const all = (await c.api('GET', '/desktop-inactivity/me/periods', { headers: me.headers })).body.data;
  assert.equal(all.length, 2);
  assert.deepEqual(all.map((x) => x.final_status), ['pending', 'pending']);
  assert.equal(all[1].duration_seconds, 300);

  const invalid = [[{ endedAt: null }], [{ startedAt: b, endedAt: a }], 'nope'];
  for (const periods of invalid) assert.equal((await post(periods)).status, 400, JSON.stringify(periods));

  await c.control('POST', '/policy', { inactivity: { enabled: false } });
  r = await post([{ startedAt: t(2), endedAt: null }]);
  assert.deepEqual(r.body.data, { trackingEnabled: false, accepted: 0 });
  assert.equal((await c.control('GET', '/state')).body.periods.length, 2);
});

test('reset brings back the seeded workspace and forgets changes', async () => {
  await c.control('POST', '/accounts', { email: 'demo@qorva.test', password: 'changed-1' });
  await c.control('POST', '/faults', { preset: 'SERVER_ERROR' });
  await c.control('POST', '/config', { accessTokenTtlSeconds: 5 });
  const s = (await c.control('POST', '/reset')).body;
  assert.equal(s.faults.length, 0);
  assert.equal(s.config.accessTokenTtlSeconds, 900);
  const r = await c.api('POST', '/auth/login', { headers: { 'x-tenant-id': 'demo' }, body: { identifier: 'demo@qorva.test', password: 'demo1234' } });
  assert.equal(r.status, 200);
  assert.equal((await c.control('GET', '/health')).body.ok, true);
  assert.equal((await c.control('GET', '/nothing')).status, 404);
});

test('a body that is not JSON is refused', async () => {
  await c.control('POST', '/reset');
  const r = await c.api('POST', '/auth/login', { headers: { 'x-tenant-id': 'demo' }, rawBody: '{"identifier":' });
  assert.equal(r.status, 400);
  assert.equal(r.body.code, 'INVALID_JSON');
});
