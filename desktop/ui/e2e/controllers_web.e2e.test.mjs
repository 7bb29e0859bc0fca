// Background controllers of the built page: the server's event stream and the update gate.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, freshUserDataDir, openApp, useSuite } from './harness.mjs';

let api;
let site;
let shell;
const { open, dirs } = useSuite((s) => {
  ({ api, site, shell } = s);
});

async function launch() {
  const dir = await freshUserDataDir();
  dirs.push(dir);
  const app = await openApp(shell, { userDataDir: dir, pageOrigin: site.origin });
  open.push(app);
  return app;
}

async function signIn(page) {
  await page.getByLabel('Workspace').fill('demo');
  await page.getByLabel('Email / Mobile / Employee ID').fill('demo@qorva.test');
  await page.getByLabel('Password', { exact: true }).fill('demo1234');
  await page.getByRole('button', { name: /^Sign in/ }).click();
}

const configReads = async () => (await api.requests('?method=GET&path=/desktop-tracking/me/config')).length;

describe('server events', () => {
  it('a pushed config_refresh re-reads the desktop configuration; a closed stream reconnects', async () => {
    const { page, errors } = await launch();
    await signIn(page);
    await eventually(async () => (await api.control('GET', '/events')).streams === 1, 'the event stream', 15_000);
    const stream = (await api.requests('?method=GET&path=/sse/events')).at(-1);
    const sent = Object.fromEntries(stream.headers.map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(sent.accept, 'text/event-stream');
    assert.equal(sent['x-tenant-id'], 'demo');
    assert.equal(sent['x-agent-id'], undefined);

    const before = await configReads();
    assert.deepEqual(await api.control('POST', '/events', { event: 'config_refresh' }), { delivered: 1 });
    await eventually(async () => (await configReads()) === before + 1, 'one configuration read after the event');

    await api.control('POST', '/events/close');
    await eventually(async () => (await api.control('GET', '/events')).streams === 1, 'the stream reconnected', 15_000);
    assert.deepEqual(errors, []);
  });
});

describe('idle warning', () => {
  it("a pushed idle check past the grace raises the warning; \"I'm Here\" confirms presence", async () => {
    const { page, errors } = await launch();
    await signIn(page);
    await page.getByRole('button', { name: 'Clock In' }).click();
    await eventually(() => shell.callsOf('set_clock_status').some((a) => a.clocked === true), 'the clock-in');
    // Past the two minutes of grace after the clock-in, with the employee away.
    await page.clock.install();
    await page.clock.fastForward(130_000);
    shell.overrides.get_idle_state = () => ({ idleSeconds: 700, hookState: 'healthy', genuineSeen: true });
    await page.evaluate(() => window.__QORVA__.emit('system://idle-check', { idleSeconds: 700, hookState: 'healthy' }));
    await page.getByText('Are you still there?').waitFor({ timeout: 10_000 });
    assert.ok(shell.callsOf('suppress_auto_clockout').length > 0);
    assert.ok(shell.callsOf('bring_to_front').length > 0);
    await page.getByRole('button', { name: "I'm Here" }).click();
    await page.getByText('Are you still there?').waitFor({ state: 'detached' });
    assert.equal(shell.callsOf('confirm_presence').length, 1);
    assert.deepEqual(await api.requests('?method=POST&path=/attendance/me/clock-out'), []);
    assert.deepEqual(errors, []);
  });
});

describe('update gate', () => {
  it('a forced update from the service covers the page', async () => {
    await api.control('POST', '/update-check', { forceUpdate: true, latestVersion: '2.0.0', notes: 'Required fixes' });
    const { page } = await launch();
    await page.getByText('Update Required').waitFor({ timeout: 10_000 });
    await page.getByText('v2.0.0').waitFor();
    const check = (await api.requests('?method=GET&path=/tamsel-app/check-update')).at(-1);
    assert.equal(check.query.version, '1.0.26');
    assert.equal(check.query.target, 'linux');
  });
});
