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

async function fresh() {
  await c.control('POST', '/reset', { history: false });
  return (await c.signIn()).headers;
}
const api = (h, method, path, body) => c.api(method, path, { headers: h, body });

test('the configuration reply tracks nothing by default', async () => {
  const h = await fresh();
  const cfg = (await api(h, 'GET', '/desktop-tracking/me/config')).body.data;
  assert.deepEqual(cfg.screenshot, { enabled: false, intervalSeconds: 300 });
  assert.deepEqual(cfg.blockedApps, []);
});

test('presigned upload: PUT to the storage address without service headers, then confirm', async () => {
  const h = await fresh();
  const [u] = (await api(h, 'POST', '/desktop-tracking/me/screenshots/presign', { count: 1 })).body.data.uploads;
  assert.equal(u.mode, 's3');
  assert.match(u.uploadUrl, /\/api\/v1\/__storage\/screenshots\/[0-9a-f]+$/);

  const early = await api(h, 'POST', '/desktop-tracking/me/screenshots/confirm', { screenshots: [{ key: u.key, capturedAt: new Date().toISOString() }] });
  assert.equal(early.status, 422);

  const put = await request(u.uploadUrl, 'PUT', '', { headers: { 'Content-Type': 'image/jpeg' }, rawBody: 'JPEGDATA' });
  assert.equal(put.status, 200);
  const twice = await request(u.uploadUrl, 'PUT', '', { headers: { 'Content-Type': 'image/jpeg' }, rawBody: 'x' });
  assert.equal(twice.status, 409);
  const forged = await request(u.uploadUrl.replace(/[0-9a-f]{4}$/, '0000'), 'PUT', '', { rawBody: 'x' });
  assert.equal(forged.status, 403);

  const ok = await api(h, 'POST', '/desktop-tracking/me/screenshots/confirm', { screenshots: [{ key: u.key, capturedAt: new Date().toISOString(), activeApp: 'Code', activeWindowTitle: null }] });
  assert.equal(ok.status, 200, ok.text);
});

const posts = [
  { name: 'direct screenshot', path: '/desktop-tracking/me/screenshots', good: { capturedAt: '2025-03-04T09:00:00Z', imageBase64: 'AAEC', activeApp: null, activeWindowTitle: null }, bad: { capturedAt: '2025-03-04T09:00:00Z', imageBase64: 'data:image/jpeg;base64,AAEC' } },
  { name: 'app usage', path: '/desktop-tracking/me/app-usage', good: { segments: [{ appName: 'Code', windowTitle: '', isBrowser: false, startedAt: '2025-03-04T09:00:00Z', endedAt: '2025-03-04T09:00:05Z', durationSeconds: 5 }] }, bad: { segments: [{ appName: 'Code', durationSeconds: 0 }] } },
  { name: 'activity samples', path: '/desktop-tracking/me/activity-samples', good: { samples: [{ sampledAt: '2025-03-04T09:00:00Z', intervalSeconds: 60, idleSeconds: 3, appearedActive: true, screenChanged: false, windowChanged: false, activeApp: null }] }, bad: { samples: [] } },
  { name: 'violation', path: '/desktop-tracking/me/violations', good: { blockType: 'app', matchedValue: 'steam', windowTitle: '', actionTaken: 'warned', occurredAt: '2025-03-04T09:00:00Z' }, bad: { blockType: 'app', matchedValue: 'steam', actionTaken: 'ignored', occurredAt: 'x' } },
];

for (const tc of posts) {
  test(`${tc.name}: accepted when well formed, 400 otherwise`, async () => {
    const h = await fresh();
    const good = await api(h, 'POST', tc.path, tc.good);
    assert.ok(good.status === 200 || good.status === 201, good.text);
    const bad = await api(h, 'POST', tc.path, tc.bad);
    assert.equal(bad.status, 400);
    assert.equal(bad.body.code, 'VALIDATION_ERROR');
  });
}

// A batch sent again after its answer was lost (the connection closed once the service had kept
// it) is counted once per employee; a new entry beside it is kept, and another employee's equal
// entry is that employee's own.
const repeats = [
  {
    name: 'usage segments, known by application and start',
    path: '/desktop-tracking/me/app-usage', field: 'segments', kept: 'appUsage',
    first: { appName: 'Code', windowTitle: 'a.ts', isBrowser: false, startedAt: '2025-03-04T09:00:00.000Z', endedAt: '2025-03-04T09:10:00.000Z', durationSeconds: 600 },
    // The same segment written another way, and the next one in the same application.
    again: { appName: 'Code', windowTitle: 'a.ts', isBrowser: false, startedAt: '2025-03-04T09:00:00Z', endedAt: '2025-03-04T09:10:00Z', durationSeconds: 600 },
    next: { appName: 'Code', windowTitle: 'b.ts', isBrowser: false, startedAt: '2025-03-04T09:10:00.000Z', endedAt: '2025-03-04T09:20:00.000Z', durationSeconds: 600 },
  },
  {
    name: 'activity samples, known by their time',
    path: '/desktop-tracking/me/activity-samples', field: 'samples', kept: 'samples',
    first: { sampledAt: '2025-03-04T09:00:00.000Z', intervalSeconds: 60, idleSeconds: 3, appearedActive: true, screenChanged: true, windowChanged: false, activeApp: 'Code' },
    again: { sampledAt: '2025-03-04T09:00:00Z', intervalSeconds: 60, idleSeconds: 3, appearedActive: true, screenChanged: true, windowChanged: false, activeApp: 'Code' },
    next: { sampledAt: '2025-03-04T09:01:00.000Z', intervalSeconds: 60, idleSeconds: 0, appearedActive: true, screenChanged: false, windowChanged: false, activeApp: 'Code' },
  },
];

for (const tc of repeats) {
  test(`${tc.name}: a batch sent again after a lost answer is counted once`, async () => {
    const h = await fresh();
    await c.control('POST', '/faults', { method: 'POST', path: tc.path, times: 1, drop: 'after' });
    assert.ok((await api(h, 'POST', tc.path, { [tc.field]: [tc.first] })).error, 'no answer reaches the agent');

    const again = await api(h, 'POST', tc.path, { [tc.field]: [tc.again, tc.next] });
    assert.equal(again.status, 200, again.text);
    assert.deepEqual(again.body.data, { accepted: 2, recorded: 1 });
    const other = (await c.signIn({ email: 'admin@qorva.test' })).headers;
    assert.deepEqual((await api(other, 'POST', tc.path, { [tc.field]: [tc.first] })).body.data, { accepted: 1, recorded: 1 });

    const kept = (await c.control('GET', '/state')).body.tracking.demo[tc.kept];
    const me = (await api(h, 'GET', '/auth/me')).body.data.id;
    assert.deepEqual(kept.filter((x) => x.userId === me), [{ userId: me, ...tc.first }, { userId: me, ...tc.next }]);
    assert.equal(kept.filter((x) => x.userId !== me).length, 1);
  });
}
