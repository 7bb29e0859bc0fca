import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDevApi, client } from '../test-support/harness.js';

let srv;
let c;
before(async () => {
  srv = await startDevApi();
  c = client(srv.base);
});
after(() => srv.close());

async function fresh(email = 'demo@qorva.test') {
  await c.control('POST', '/reset', { history: false });
  return c.signIn({ email });
}

test('devices: only IT admins and HR managers may manage them', async () => {
  const employee = await fresh();
  for (const [method, path, body] of [
    ['GET', '/settings/biometric-devices'],
    ['POST', '/settings/biometric-devices', { name: 'Gate', ip: '10.0.0.2', port: 4370, deviceType: 'in' }],
    ['POST', '/settings/biometric-devices/sync', { days: 1 }],
    ['DELETE', '/settings/biometric-devices/1'],
  ]) {
    const r = await c.api(method, path, { headers: employee.headers, body });
    assert.equal(r.status, 403, `${method} ${path}`);
  }
});

test('devices: create, change, list, delete and sync', async () => {
  const admin = await c.signIn({ email: 'admin@qorva.test' });
  const h = { headers: admin.headers };
  const made = await c.api('POST', '/settings/biometric-devices', { ...h, body: { name: ' Gate ', ip: '10.0.0.2', port: 4370, deviceType: 'in', isPrimary: true } });
  assert.equal(made.status, 201);
  assert.deepEqual(made.body.data, { id: 1, name: 'Gate', ip: '10.0.0.2', port: 4370, deviceType: 'in', isPrimary: true });
  const changed = await c.api('PATCH', '/settings/biometric-devices/1', { ...h, body: { deviceType: 'out' } });
  assert.equal(changed.body.data.deviceType, 'out');
  assert.deepEqual((await c.api('GET', '/settings/biometric-devices', h)).body.data.map((d) => d.deviceType), ['out']);
  assert.equal((await c.api('POST', '/settings/biometric-devices/sync', { ...h, body: { days: 3 } })).body.data.devices, 1);
  assert.equal((await c.api('DELETE', '/settings/biometric-devices/1', h)).status, 200);
  assert.equal((await c.api('DELETE', '/settings/biometric-devices/1', h)).status, 404);
});

const badDevices = [
  [{ name: '', ip: '10.0.0.2', port: 4370, deviceType: 'in' }, 'name'],
  [{ name: 'A', ip: '10.0.0', port: 4370, deviceType: 'in' }, 'ip'],
  [{ name: 'A', ip: '10.0.0.2', port: 65536, deviceType: 'in' }, 'port'],
  [{ name: 'A', ip: '10.0.0.2', port: 80, deviceType: 'both' }, 'deviceType'],
];
test('devices: refused fields name themselves; sync days stay within 1 to 15', async () => {
  const admin = await fresh('admin@qorva.test');
  for (const [body, field] of badDevices) {
    const r = await c.api('POST', '/settings/biometric-devices', { headers: admin.headers, body });
    assert.equal(r.status, 400);
    assert.deepEqual(r.body.details.map((d) => d.field), [field]);
  }
  for (const days of [0, 16, 2.5]) {
    assert.equal((await c.api('POST', '/settings/biometric-devices/sync', { headers: admin.headers, body: { days } })).status, 400, String(days));
  }
});

test('regularization: a clock-out gap of today can be claimed once', async () => {
  const me = await fresh();
  const h = { headers: me.headers };
  await c.api('POST', '/attendance/me/clock-in', h);
  await c.api('POST', '/attendance/me/clock-out', h);
  await new Promise((r) => setTimeout(r, 1100));
  await c.api('POST', '/attendance/me/clock-in', h);
  const today = new Date().toISOString().slice(0, 10);
  const gaps = (await c.api('GET', `/regularization/breaks?date=${today}`, h)).body.data;
  assert.equal(gaps.length, 1);
  assert.ok(gaps[0].seconds >= 1);
  const body = { date: today, requestType: 'break', breakPeriods: [{ start: gaps[0].start, end: gaps[0].end }], reason: 'Client call' };
  assert.equal((await c.api('POST', '/regularization/request', { ...h, body })).status, 201);
  assert.equal((await c.api('POST', '/regularization/request', { ...h, body })).status, 409);
  const mine = (await c.api('GET', '/regularization/my-requests', h)).body.data;
  assert.deepEqual(mine.map((r) => [r.request_type, r.status, r.reason]), [['break', 'pending', 'Client call']]);
  assert.equal((await c.api('POST', '/regularization/request', { ...h, body: { ...body, reason: ' ' } })).status, 400);
  assert.equal((await c.api('GET', '/regularization/breaks?date=today', h)).status, 400);
});

test('inactivity requests: by reason code or free text, once per ended period', async () => {
  const me = await fresh();
  const h = { headers: me.headers };
  const start = new Date(Date.now() - 20 * 60_000).toISOString();
  const end = new Date(Date.now() - 10 * 60_000).toISOString();
  await c.api('POST', '/desktop-inactivity/me/periods', { ...h, body: { periods: [{ startedAt: start, endedAt: end }, { startedAt: end, endedAt: null }] } });
  const cases = [
    [{ periodId: 1, reasonCode: 'nope' }, 400],
    [{ periodId: 1, reasonCode: 'other' }, 400],
    [{ periodId: 1 }, 400],
    [{ periodId: 99, reason: 'x' }, 404],
    [{ periodId: 2, reason: 'x' }, 400],
    [{ periodId: 1, reasonCode: 'meeting', comment: 'standup' }, 201],
    [{ periodId: 1, reason: 'again' }, 409],
  ];
  for (const [body, status] of cases) {
    const r = await c.api('POST', '/desktop-inactivity/me/requests', { ...h, body });
    assert.equal(r.status, status, JSON.stringify(body));
    if (status === 201) assert.equal(r.body.data.reason, 'Meeting — standup');
  }
});

test('alert, settings and last punch', async () => {
  const me = await fresh();
  const h = { headers: me.headers };
  assert.equal((await c.api('GET', '/regularization/alert', h)).body.data.show, false);
  const yesterday = new Date(Date.now() - 86_400_000);
  await c.control('POST', '/attendance', { action: 'open', agentId: null, clockIn: yesterday.toISOString() });
  const a = (await c.api('GET', '/regularization/alert', h)).body.data;
  assert.equal(a.date, yesterday.toISOString().slice(0, 10));
  assert.deepEqual([a.show, a.issues], [true, ['missing_clock_out']]);
  assert.deepEqual((await c.api('GET', '/regularization/my-settings', h)).body.data, { enabled: true });
  assert.equal((await c.api('GET', '/attendance/me/last-biometric-punch', h)).body.data, null);
});
