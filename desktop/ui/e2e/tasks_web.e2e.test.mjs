// The Tasks tab and the desktop tracking of the built page against the development API.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, freshUserDataDir, openApp, useSuite } from './harness.mjs';

let api;
let site;
let shell;
const { open, dirs } = useSuite((s) => {
  ({ api, site, shell } = s);
});

async function signIn(page) {
  await page.getByLabel('Workspace').fill('demo');
  await page.getByLabel('Email / Mobile / Employee ID').fill('demo@qorva.test');
  await page.getByLabel('Password', { exact: true }).fill('demo1234');
  await page.getByRole('button', { name: /^Sign in/ }).click();
}

async function clockedIn() {
  const dir = await freshUserDataDir();
  dirs.push(dir);
  const app = await openApp(shell, { userDataDir: dir, pageOrigin: site.origin });
  open.push(app);
  const { page } = app;
  await signIn(page);
  await page.getByRole('button', { name: 'Clock In' }).click();
  return app;
}

describe('tasks tab', () => {
  it('lists the tasks, creates one, and starts its timer', async () => {
    const { page, errors } = await clockedIn();
    await page.getByText('Prepare the weekly report').waitFor({ timeout: 10_000 });
    assert.ok(await page.getByText('Due today').isVisible());

    await page.getByRole('button', { name: 'Create task' }).first().click();
    const form = page.getByRole('dialog', { name: 'New task' });
    await form.getByPlaceholder('Task title').fill('Call the supplier');
    // With nobody chosen the task goes to the signed-in employee, shown as "Me".
    await form.getByText('Me (Dana)').waitFor({ timeout: 10_000 });
    await form.getByRole('button', { name: 'Create task' }).click();
    await page.getByText('Call the supplier').waitFor({ timeout: 10_000 });
    const created = (await api.requests('?method=POST&path=/tasks')).at(-1);
    assert.deepEqual(created.body, { title: 'Call the supplier', priority: 'medium', assignedTo: 'demo-user-1' });
    assert.equal(created.status, 201);

    const card = page.locator('li', { hasText: 'Call the supplier' });
    await card.getByRole('button', { name: 'Start' }).click();
    await eventually(async () => (await api.requests('?method=POST&path=/tasks/*')).some((r) => r.path.endsWith('/time-entries/start') && r.status === 201), 'the timer start');
    await eventually(() => shell.callsOf('set_active_task').some((a) => a.taskId !== null), 'the running task told to the native side');
    assert.deepEqual(errors, []);
  });
});

describe('desktop tracking', () => {
  it('takes a screenshot when the workspace asks and posts it whole when the presigned upload cannot go out', async () => {
    await api.control('POST', '/faults', {
      method: 'GET',
      path: '/desktop-tracking/me/config',
      body: { success: true, data: { screenshot: { enabled: true, intervalSeconds: 300 }, blockedDomains: ['https://www.Example.com/x'] } },
    });
    shell.overrides.capture_screenshot = () => 'AAEC';
    shell.overrides.get_active_window_info = () => ({ app_name: 'Code', title: 'notes.md', process_id: 7, process_path: '/usr/bin/code' });
    shell.overrides.has_screen_recording_permission = () => true;
    shell.overrides.read_hosts_block = () => [];
    shell.overrides.write_hosts_block = () => null;
    await clockedIn();
    await eventually(async () => (await api.requests('?method=POST&path=/desktop-tracking/me/screenshots')).length === 1, 'the direct screenshot post', 15_000);
    const [post] = await api.requests('?method=POST&path=/desktop-tracking/me/screenshots');
    assert.equal(post.status, 201);
    assert.equal(post.body.imageBase64, 'AAEC');
    assert.equal(post.body.activeApp, 'Code');
    assert.equal((await api.requests('?method=POST&path=/desktop-tracking/me/screenshots/presign')).length, 1);
    assert.deepEqual(shell.callsOf('write_hosts_block').at(-1), { domains: ['example.com'] });
  });

  /** Clocked in with application usage on, a few seconds in one window. */
  async function clockedInWithUsage() {
    await api.control('POST', '/faults', {
      method: 'GET',
      path: '/desktop-tracking/me/config',
      body: { success: true, data: { appUsage: { enabled: true } } },
    });
    shell.overrides.get_active_window_info = () => ({ app_name: 'Code', title: 'notes.md', process_id: 7, process_path: '/usr/bin/code' });
    const { page } = await clockedIn();
    await eventually(() => shell.callsOf('get_active_window_info').length > 0, 'the first usage sample');
    await page.waitForTimeout(2_000); // a segment of at least a second
    return page;
  }

  /** The same, then Sign Out. */
  async function usageThenSignOut() {
    const page = await clockedInWithUsage();
    await page.getByRole('button', { name: 'Profile' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByLabel('Workspace').waitFor({ timeout: 10_000 });
    return page;
  }

  it('signing out while clocked in sends the last application usage with the session, then ends it', async () => {
    await usageThenSignOut();
    await eventually(async () => (await api.requests('?method=POST&path=/desktop-tracking/me/app-usage')).length > 0, 'the last usage upload');
    const usage = await api.requests('?method=POST&path=/desktop-tracking/me/app-usage');
    assert.deepEqual(usage.map((r) => r.status), [200]);
    assert.equal(usage[0].body.segments[0].appName, 'Code');
    const refused = (await api.requests('')).filter((r) => r.status === 401);
    assert.deepEqual(refused.map((r) => r.path), []);
  });

  it("the system's end: the last usage reaches the service, the session stays open, then the page answers", async () => {
    shell.overrides['shell|program_ending_done'] = () => null;
    const page = await clockedInWithUsage();
    await page.evaluate(() => window.__QORVA__.emit('system://program-ending', { reason: 'signal', signal: 15 }));
    await eventually(() => shell.callsOf('shell|program_ending_done').length === 1, 'the answer');
    const answeredAt = shell.calls.findIndex((c) => c.cmd === 'shell|program_ending_done');
    const sent = shell.calls.slice(0, answeredAt).filter((c) => c.cmd === 'shell|http_fetch' && c.args.url.endsWith('/desktop-tracking/me/app-usage'));
    assert.equal(sent.length, 1);
    const [usage] = await api.requests('?method=POST&path=/desktop-tracking/me/app-usage');
    assert.equal(usage.status, 200);
    assert.deepEqual(await api.requests('?method=POST&path=/attendance/me/clock-out'), []);
    assert.deepEqual(await api.requests('?method=POST&path=/tasks/*'), []);
    const sessions = (await api.control('GET', '/state')).sessions;
    assert.equal(sessions.filter((x) => x.clock_out === null).length, 1);
  });

  it("a last upload whose answer is lost goes again with the employee's next session and is counted once", async () => {
    await api.control('POST', '/faults', { method: 'POST', path: '/desktop-tracking/me/app-usage', times: 1, drop: 'after' });
    const page = await usageThenSignOut();
    const posts = () => api.requests('?method=POST&path=/desktop-tracking/me/app-usage');
    await eventually(async () => (await posts()).length === 1, 'the last usage upload, its answer lost');

    await signIn(page);
    await eventually(async () => (await posts()).length === 2, 'the upload sent again');
    const [lost, again] = await posts();
    assert.deepEqual(again.body.segments, lost.body.segments);
    const kept = (await api.control('GET', '/state')).tracking.demo.appUsage;
    assert.deepEqual(kept.map((x) => x.startedAt), lost.body.segments.map((x) => x.startedAt));
  });
});
