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

// Fresh state and a signed-in employee on the agent "agent-this".
async function fresh(setup = []) {
  await c.control('POST', '/reset', { history: false });
  const me = await c.signIn();
  for (const [path, body] of setup) {
    const r = await c.control('POST', path, body);
    assert.ok(r.status < 300, `${path}: ${r.text}`);
  }
  return me;
}

const today = async (headers) => (await c.api('GET', '/attendance/me/today', { headers })).body.data;
const openOther = ['/attendance', { action: 'open', agentId: 'agent-other' }];
const openUnowned = ['/attendance', { action: 'open', agentId: null }];
const openHere = ['/attendance', { action: 'open', agentId: 'agent-this' }];

const clockInCases = [
  { name: 'opens a session owned by the caller', status: 201, open: true },
  { name: 'refused while one is open', setup: [openHere], status: 400, code: 'ALREADY_CLOCKED_IN', message: 'Already clocked in' },
  { name: 'refused while another device holds one', setup: [openOther], status: 400, code: 'ALREADY_CLOCKED_IN', message: 'Already clocked in' },
  { name: 'below the minimum version', setup: [['/config', { minDesktopVersion: '1.0.30' }]], status: 426, code: 'DESKTOP_UPDATE_REQUIRED', details: { minVersion: '1.0.30', currentVersion: '1.0.26' } },
  { name: 'at the minimum version', setup: [['/config', { minDesktopVersion: '1.0.26' }]], status: 201, open: true },
  { name: 'version header missing', setup: [['/config', { minDesktopVersion: '1.0.30' }]], drop: 'x-app-version', status: 426, code: 'DESKTOP_VERSION_UNKNOWN', details: { minVersion: '1.0.30', currentVersion: null } },
  { name: 'with a position', body: { lat: 51.5, lng: -0.12 }, status: 201, open: true },
  { name: 'with a position out of range', body: { lat: 123, lng: 0 }, status: 400, code: 'VALIDATION_ERROR' },
];

for (const tc of clockInCases) {
  test(`clock-in: ${tc.name}`, async () => {
    const me = await fresh(tc.setup);
    const headers = { ...me.headers };
    if (tc.drop) delete headers[tc.drop];
    const r = await c.api('POST', '/attendance/me/clock-in', { headers, body: tc.body });
    assert.equal(r.status, tc.status, r.text);
    if (tc.code) {
      assert.equal(r.body.code, tc.code);
      if (tc.message) assert.equal(r.body.message, tc.message);
      if (tc.details) assert.deepEqual(r.body.details, tc.details);
    }
    if (tc.open) {
      assert.equal(r.body.success, true);
      assert.ok(!Number.isNaN(Date.parse(r.body.data.clock_in)));
      const rec = await today(me.headers);
      assert.equal(rec.session_clock_in, r.body.data.clock_in);
      assert.equal(rec.clock_out, null);
      assert.equal(rec.session_owned_elsewhere, false);
      assert.equal(rec.session_unowned, false);
    }
  });
}

const clockOutCases = [
  { name: 'no open session', status: 400, code: 'NOT_CLOCKED_IN', message: 'Not clocked in' },
  { name: 'own session, no body', setup: [openHere], noBody: true, status: 200, closed: 'manual' },
  { name: 'own session, idle reason', setup: [openHere], body: { idleSeconds: 720, reason: 'native_idle' }, status: 200, closed: 'native_idle' },
  { name: 'another device owns it', setup: [openOther], status: 409, code: 'SESSION_OWNED_BY_OTHER_DEVICE', stillOpen: true },
  { name: 'handed to another device', setup: [openHere, ['/attendance', { action: 'owner', agentId: 'agent-other' }]], status: 409, code: 'SESSION_OWNED_BY_OTHER_DEVICE', stillOpen: true },
  { name: 'owned session, caller without agent id', setup: [openHere], drop: 'x-agent-id', status: 409, code: 'SESSION_OWNED_BY_OTHER_DEVICE', stillOpen: true },
  { name: 'unowned session closes from any device', setup: [openUnowned], status: 200, closed: 'manual' },
  { name: 'suppressed once', setup: [openHere, ['/config', { suppressClockOut: { reason: 'recent_activity', times: 1 } }]], body: { reason: 'idle', idleSeconds: 700 }, status: 200, suppressed: 'recent_activity', stillOpen: true },
  { name: 'suppression limited to other reasons', setup: [openHere, ['/config', { suppressClockOut: { reason: 'recent_activity', reasons: ['native_idle'] } }]], body: { reason: 'manual' }, status: 200, closed: 'manual' },
  { name: 'bad idle seconds', setup: [openHere], body: { idleSeconds: -1 }, status: 400, code: 'VALIDATION_ERROR', stillOpen: true },
];

for (const tc of clockOutCases) {
  test(`clock-out: ${tc.name}`, async () => {
    const me = await fresh(tc.setup);
    const headers = { ...me.headers };
    if (tc.drop) delete headers[tc.drop];
    const r = await c.api('POST', '/attendance/me/clock-out', { headers, body: tc.noBody ? undefined : tc.body ?? {} });
    assert.equal(r.status, tc.status, r.text);
    if (tc.code) {
      assert.equal(r.body.code, tc.code);
      assert.equal(r.body.error_code, tc.code);
      if (tc.message) assert.equal(r.body.message, tc.message);
    }
    const rec = await today(me.headers);
    if (tc.closed) {
      assert.equal(r.body.success, true);
      assert.equal(r.body.suppressed, undefined);
      assert.equal(r.body.data.close_reason, tc.closed);
      assert.equal(typeof r.body.data.total_hours, 'number');
      assert.equal(rec.session_clock_in, null);
      assert.equal(rec.sessions.at(-1).close_reason, tc.closed);
      assert.equal(rec.clock_out, rec.sessions.at(-1).clock_out);
    }
    if (tc.suppressed) {
      assert.equal(r.body.success, true);
      assert.equal(r.body.suppressed, true);
      assert.equal(r.body.suppressedReason, tc.suppressed);
    }
    if (tc.stillOpen) assert.notEqual(rec.session_clock_in, null);
  });
}

test('clock-out: a suppression used up lets the next clock-out close', async () => {
  const me = await fresh([openHere, ['/config', { suppressClockOut: { reason: 'recent_activity', times: 1 } }]]);
  const first = await c.api('POST', '/attendance/me/clock-out', { headers: me.headers, body: { reason: 'idle' } });
  assert.equal(first.body.suppressed, true);
  const second = await c.api('POST', '/attendance/me/clock-out', { headers: me.headers, body: { reason: 'idle' } });
  assert.equal(second.body.suppressed, undefined);
  assert.equal(second.body.data.close_reason, 'idle');
});

test('clock-out: the given time is kept, never before the clock-in nor after now', async () => {
  const start = Date.now() - 3600_000;
  const me = await fresh([['/attendance', { action: 'open', agentId: 'agent-this', clockIn: new Date(start).toISOString() }]]);
  const at = new Date(start + 600_000).toISOString();
  const r = await c.api('POST', '/attendance/me/clock-out', { headers: me.headers, body: { clockedOutAt: at, reason: 'lock' } });
  assert.equal(r.body.data.clock_out, at);
  assert.equal(r.body.data.total_hours, 0.17);
});

test('keep-alive reports the session and whose it is', async () => {
  const cases = [
    { name: 'no session', setup: [], body: {}, clockedIn: false, ownedElsewhere: false },
    { name: 'own session with idle seconds', setup: [openHere], body: { idleSeconds: 42 }, clockedIn: true, ownedElsewhere: false, idle: 42 },
    { name: 'own session, no presence claim', setup: [openHere], body: {}, clockedIn: true, ownedElsewhere: false, idle: null },
    { name: 'another device', setup: [openOther], body: { idleSeconds: 5 }, clockedIn: true, ownedElsewhere: true, idle: null },
    { name: 'unowned session', setup: [openUnowned], body: {}, clockedIn: true, ownedElsewhere: false },
  ];
  for (const tc of cases) {
    const me = await fresh(tc.setup);
    const r = await c.api('POST', '/attendance/me/keep-alive', { headers: me.headers, body: tc.body });
    assert.equal(r.status, 200, tc.name);
    assert.equal(r.body.success, true);
    assert.equal(r.body.data.clockedIn, tc.clockedIn, tc.name);
    assert.equal(r.body.data.ownedElsewhere, tc.ownedElsewhere, tc.name);
    if (tc.idle !== undefined) {
      const s = (await c.control('GET', '/state')).body.sessions[0];
      assert.equal(s.last_idle_seconds, tc.idle, tc.name);
    }
  }
});

test('today record: ownership flags, closes from outside, extra fields', async () => {
  let me = await fresh();
  assert.equal(await today(me.headers), null);

  me = await fresh([openOther]);
  let rec = await today(me.headers);
  assert.equal(rec.session_owned_elsewhere, true);
  assert.equal(rec.session_unowned, false);

  me = await fresh([openUnowned]);
  rec = await today(me.headers);
  assert.equal(rec.session_owned_elsewhere, false);
  assert.equal(rec.session_unowned, true);

  me = await fresh([openHere, ['/attendance', { action: 'close', reason: 'stale_keepalive' }], ['/attendance', { action: 'today', fields: { session_abandoned: true } }]]);
  rec = await today(me.headers);
  assert.equal(rec.session_clock_in, null);
  assert.equal(rec.sessions[0].close_reason, 'stale_keepalive');
  assert.notEqual(rec.clock_out, null);
  assert.equal(rec.session_abandoned, true);
  const ka = await c.api('POST', '/attendance/me/keep-alive', { headers: me.headers, body: {} });
  assert.equal(ka.body.data.clockedIn, false);
});

test('today record: lateness against the shift start', async () => {
  const d = new Date();
  const start = `${String(d.getUTCHours()).padStart(2, '0')}:00:00`;
  const me = await fresh([
    ['/shift', { start_time: start, end_time: '23:59:00' }],
    ['/attendance', { action: 'open', agentId: 'agent-this', clockIn: new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), 0, 0)).toISOString() }],
  ]);
  const rec = await today(me.headers);
  assert.equal(rec.is_late, false);
  assert.equal(rec.late_by_minutes, 0);
  await c.control('POST', '/shift', { shift: null });
  assert.equal((await today(me.headers)).is_late, null);
});

// The interface adds the open session's live seconds to total_hours, so the figure counts only
// the closed sessions: 12 minutes closed and 10 open give 0.2 hours (12 minutes), not 22.
test('total_hours of today and of the week logs counts the closed sessions only', async (t) => {
  const now = Date.now();
  const minutes = (m) => new Date(now - m * 60_000).toISOString();
  if (new Date(minutes(30)).toISOString().slice(0, 10) !== new Date(now).toISOString().slice(0, 10)) {
    t.skip('the sessions would start on the previous UTC day');
    return;
  }
  const me = await fresh([
    ['/attendance', { action: 'open', agentId: 'agent-this', clockIn: minutes(30) }],
    ['/attendance', { action: 'close', clockOut: minutes(18) }],
    ['/attendance', { action: 'open', agentId: 'agent-this', clockIn: minutes(10) }],
  ]);
  const rec = await today(me.headers);
  assert.equal(rec.session_clock_in, minutes(10));
  assert.equal(rec.total_hours, 0.2);
  const day = new Date(now).toISOString().slice(0, 10);
  const logs = await c.api('GET', `/attendance/me/logs?from=${day}&to=${day}`, { headers: me.headers });
  assert.deepEqual(logs.body.data.logs.map((l) => [l.date, l.total_hours, l.clock_out]), [[day, 0.2, null]]);

  // Closing the open session counts it: the clock-out's figure and today's agree.
  const out = await c.api('POST', '/attendance/me/clock-out', { headers: me.headers, body: { clockedOutAt: minutes(4) } });
  assert.equal(out.body.data.total_hours, 0.3);
  assert.equal((await today(me.headers)).total_hours, 0.3);
});

test('shift and week logs', async () => {
  await c.control('POST', '/reset', { history: true });
  const me = await c.signIn();
  const shift = await c.api('GET', '/attendance/shift', { headers: me.headers });
  assert.deepEqual(shift.body.data, { name: 'General', start_time: '09:00:00', end_time: '18:00:00', break_minutes: 60, is_off: false });

  const now = new Date();
  const todayUtc = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
  const weekday = (new Date(todayUtc).getUTCDay() + 6) % 7;
  const monday = todayUtc - weekday * 86400000;
  const day = (ms) => new Date(ms).toISOString().slice(0, 10);
  const r = await c.api('GET', `/attendance/me/logs?from=${day(monday)}&to=${day(monday + 6 * 86400000)}`, { headers: me.headers });
  assert.equal(r.status, 200, r.text);
  const { logs, shift_schedule: schedule, holidays } = r.body.data;
  assert.equal(schedule.length, 7);
  assert.deepEqual(schedule.map((s) => s.isOff), [false, false, false, false, false, true, true]);
  assert.deepEqual(holidays, []);
  assert.equal(logs.length, Math.min(weekday, 5), 'one row per earlier weekday of this week');
  for (const row of logs) {
    assert.equal(row.status, 'present');
    assert.equal(row.total_hours, 8.48);
  }

  const bad = [
    '/attendance/me/logs',
    '/attendance/me/logs?from=2025-13-01&to=2025-13-07',
    '/attendance/me/logs?from=2025-03-07&to=2025-03-01',
  ];
  for (const path of bad) {
    const b = await c.api('GET', path, { headers: me.headers });
    assert.equal(b.status, 400, path);
    assert.equal(b.body.code, 'VALIDATION_ERROR');
  }
});

test('task stop ends the running timer of that task', async () => {
  const me = await fresh([['/timers', { taskId: '42' }]]);
  const cases = [
    { path: '/tasks/7/time-entries/stop', status: 400, code: 'NO_ACTIVE_TIMER' },
    { path: '/tasks//time-entries/stop', status: 400, code: 'NO_ACTIVE_TIMER' },
    { path: '/tasks/42/time-entries/stop', status: 200 },
    { path: '/tasks/42/time-entries/stop', status: 400, code: 'NO_ACTIVE_TIMER' },
  ];
  for (const tc of cases) {
    const r = await c.api('POST', tc.path, { headers: me.headers });
    assert.equal(r.status, tc.status, tc.path);
    if (tc.code) assert.equal(r.body.code, tc.code);
    else assert.equal(r.body.data.task_id, '42');
  }
});

test('stale sweep closes a session whose agent stopped reporting', async () => {
  const cases = [
    { name: 'silent since clock-in', keepAlive: false, clockInMinAgo: 10, closed: true },
    { name: 'a keep-alive just now', keepAlive: true, clockInMinAgo: 10, closed: false },
    { name: 'sweep off', keepAlive: false, clockInMinAgo: 10, closed: false, off: true },
  ];
  for (const tc of cases) {
    const clockIn = new Date(Date.now() - tc.clockInMinAgo * 60000).toISOString();
    const me = await fresh([['/attendance', { action: 'open', agentId: 'agent-this', clockIn }]]);
    if (tc.keepAlive) await c.api('POST', '/attendance/me/keep-alive', { headers: me.headers, body: {} });
    if (!tc.off) await c.control('POST', '/config', { staleKeepAliveSeconds: 300 });
    const rec = await today(me.headers);
    assert.equal(rec.session_clock_in === null, tc.closed, tc.name);
    if (tc.closed) {
      assert.equal(rec.sessions[0].close_reason, 'stale_keepalive');
      assert.equal(rec.sessions[0].clock_out, clockIn, 'closed at its last sign of life');
      const r = await c.api('POST', '/attendance/me/clock-out', { headers: me.headers, body: {} });
      assert.equal(r.body.message, 'Not clocked in');
    }
  }
});
