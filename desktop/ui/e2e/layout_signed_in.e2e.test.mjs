// The signed-in layout of the built page: window placement, tabs, and closing while clocked in.
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT_ID, eventually, freshUserDataDir, openApp, useSuite } from './harness.mjs';

let api;
let site;
let shell;
const { open, dirs } = useSuite((s) => {
  ({ api, site, shell } = s);
});

async function signedIn(id = 'demo@qorva.test') {
  const dir = await freshUserDataDir();
  dirs.push(dir);
  const app = await openApp(shell, { userDataDir: dir, pageOrigin: site.origin });
  open.push(app);
  const { page } = app;
  await page.getByLabel('Workspace').fill('demo');
  await page.getByLabel('Email / Mobile / Employee ID').fill(id);
  await page.getByLabel('Password', { exact: true }).fill('demo1234');
  await page.getByRole('button', { name: /^Sign in/ }).click();
  await page.getByTestId('clock-state').waitFor({ timeout: 10_000 });
  return page;
}

const closeRequest = (page) => page.evaluate(() => window.__QORVA__.emit('shell://close-requested', null));

describe('signed-in layout', () => {
  it('places the window, shows the tabs once clocked in and asks before closing', async () => {
    const page = await signedIn();
    await eventually(() => shell.callsOf('shell|window_set_position').length > 0, 'the window placement');
    assert.ok(shell.callsOf('shell|window_intercept_close').some((a) => a.enabled === true), 'close interception');
    assert.equal(await page.getByRole('navigation', { name: 'Sections' }).count(), 0);

    await page.getByRole('button', { name: 'Clock In' }).click();
    await page.getByRole('navigation', { name: 'Sections' }).waitFor({ timeout: 10_000 });
    const nav = page.getByRole('navigation', { name: 'Sections' });
    await nav.getByRole('button', { name: 'Week', exact: true }).click();
    await page.getByRole('heading', { name: 'This week' }).waitFor();
    await nav.getByRole('button', { name: 'Profile', exact: true }).click();
    await page.getByText('Clocked in · working').waitFor();

    await closeRequest(page);
    await page.getByRole('dialog', { name: 'Clock out & close?' }).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(shell.callsOf('shell|window_destroy').length, 0);

    await closeRequest(page);
    await page.getByRole('button', { name: 'Clock Out & Close' }).click();
    await eventually(() => shell.callsOf('shell|window_destroy').length === 1, 'the window closing');
    const out = (await api.requests('?method=POST&path=/attendance/me/clock-out')).at(-1);
    assert.equal(out.status, 200);
  });

  it('the devices screen opens for an HR manager and lists a new device', async () => {
    const page = await signedIn('admin@qorva.test');
    await page.getByText('Biometric configuration').click();
    await page.getByText('No devices added yet').waitFor();
    await page.getByRole('button', { name: 'Add Device' }).click();
    await page.getByPlaceholder('Main Gate Scanner').fill('Front door');
    await page.getByPlaceholder('192.168.1.201').fill('10.0.0.7');
    await page.getByPlaceholder('4370').fill('4370');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('10.0.0.7:4370').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByTestId('clock-state').waitFor();
  });

  // The service's total_hours counts the closed sessions and the card adds the open one live: 12
  // minutes closed and 10 open are 22 minutes on the card.
  it('the clock card shows the closed sessions plus the open one, each counted once', async (t) => {
    const now = Date.now();
    const minutesAgo = (m) => new Date(now - m * 60_000).toISOString();
    if (minutesAgo(30).slice(0, 10) !== new Date(now).toISOString().slice(0, 10)) {
      t.skip('the sessions would start on the previous UTC day');
      return;
    }
    const attendance = (body) => api.control('POST', '/attendance', body);
    await attendance({ action: 'open', agentId: AGENT_ID, clockIn: minutesAgo(30) });
    await attendance({ action: 'close', clockOut: minutesAgo(18) });
    await attendance({ action: 'open', agentId: AGENT_ID, clockIn: minutesAgo(10) });
    const page = await signedIn();
    const total = page.getByTestId('today-total');
    await total.waitFor({ timeout: 10_000 });
    assert.match(await total.textContent(), /^00:22:\d\d$/);
    assert.match(await page.getByTestId('session-line').textContent(), /^10m this session · in \d\d:\d\d [AP]M · 7h 3[78]m left$/);
  });
});
