import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startDevApi, client } from '../test-support/harness.js';

let srv;
let c;
before(async () => {
  srv = await startDevApi();
  c = client(srv.base);
});
after(() => srv.close());

// Opens the event stream; `text()` is what has arrived so far, `ended` resolves when the server ends it.
function openStream(headers) {
  return new Promise((resolve, reject) => {
    const req = http.get(new URL('/api/v1/sse/events', srv.base), { headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      const ended = new Promise((r) => res.on('end', r));
      resolve({ res, text: () => text, ended, close: () => req.destroy() });
    });
    req.on('error', reject);
  });
}

async function until(check) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail('condition not met in time');
}

test('the event stream needs a signed-in employee', async () => {
  await c.control('POST', '/reset', { history: false });
  const r = await c.api('GET', '/sse/events', { headers: { 'x-tenant-id': 'demo' } });
  assert.equal(r.status, 401);
});

test('pushed events reach the open streams of their workspace, and closing ends them', async () => {
  await c.control('POST', '/reset', { history: false });
  const me = await c.signIn();
  const other = await c.signIn({ email: 'other@acme.test', tenant: 'acme' });
  const s = await openStream(me.headers);
  const t = await openStream(other.headers);
  try {
    assert.equal(s.res.statusCode, 200);
    assert.match(s.res.headers['content-type'], /^text\/event-stream/);
    await until(async () => (await c.control('GET', '/events')).body.streams === 2);
    const pushed = await c.control('POST', '/events', { event: 'config_refresh', tenant: 'demo' });
    assert.deepEqual(pushed.body, { delivered: 1 });
    await until(() => s.text().includes('event: config_refresh\ndata: {}\n\n'));
    assert.ok(!t.text().includes('config_refresh'));

    assert.equal((await c.control('POST', '/events', { event: 'bad name\n' })).status, 400);
    assert.deepEqual((await c.control('POST', '/events/close')).body, { closed: 2 });
    await s.ended;
    assert.equal((await c.control('GET', '/events')).body.streams, 0);
  } finally {
    s.close();
    t.close();
  }
});

test('the update check answers without an envelope, as configured', async () => {
  await c.control('POST', '/reset', { history: false });
  const plain = await c.api('GET', '/tamsel-app/check-update?version=1.0.26&target=windows');
  assert.equal(plain.status, 200);
  assert.deepEqual(plain.body, { force_update: false, latest_version: null, notes: null, download_url: null });
  const set = await c.control('POST', '/update-check', { forceUpdate: true, latestVersion: '2.0.0', notes: 'Fixes', downloadUrl: '/downloads/win' });
  assert.equal(set.status, 200);
  for (const flavour of ['/tamsel-app', '/desktop-app']) {
    const r = await c.api('GET', `${flavour}/check-update?version=1.0.26`);
    assert.deepEqual(r.body, { force_update: true, latest_version: '2.0.0', notes: 'Fixes', download_url: '/downloads/win' });
  }
  assert.equal((await c.control('POST', '/update-check', { forceUpdate: 'yes' })).status, 400);
  await c.control('POST', '/reset', { history: false });
  assert.equal((await c.api('GET', '/tamsel-app/check-update')).body.force_update, false);
});
