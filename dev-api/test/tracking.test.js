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
