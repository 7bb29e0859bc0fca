// The built page against the local development API, in Chromium, with a stand-in shell.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT_ID, BUILT_API_ORIGIN, eventually, freshUserDataDir, header, openApp, useSuite } from './harness.mjs';

let api;
let site;
let shell;
const { open, dirs } = useSuite((s) => {
  ({ api, site, shell } = s);
});

async function launch(userDataDir) {
  const dir = userDataDir ?? (await freshUserDataDir());
  if (!userDataDir) dirs.push(dir);
  const app = await openApp(shell, { userDataDir: dir, pageOrigin: site.origin });
  open.push(app);
  return { ...app, dir };
}

async function closeApp(app) {
  const i = open.indexOf(app);
  if (i >= 0) open.splice(i, 1);
  await app.close();
}

async function signIn(page, { workspace = 'demo', id = 'demo@qorva.test', password = 'demo1234', remember = false } = {}) {
  await page.getByLabel('Workspace').fill(workspace);
  await page.getByLabel('Email / Mobile / Employee ID').fill(id);
  await page.getByLabel('Password', { exact: true }).fill(password);
  const box = page.getByRole('checkbox', { name: 'Remember me' });
  if ((await box.isChecked()) !== remember) await box.click();
  await page.getByRole('button', { name: /^Sign in/ }).click();
}

const signedInView = (page) => page.getByTestId('clock-state').waitFor({ timeout: 10_000 });
const signInView = (page) => page.getByRole('form', { name: 'Sign in' }).waitFor({ timeout: 10_000 });

function lastAuthContext() {
  return shell.callsOf('set_auth_context').at(-1);
}

async function storedTokens(page) {
  return page.evaluate(() => ({ access: localStorage.getItem('access_token'), refresh: localStorage.getItem('refresh_token') }));
}

describe('sign-in modes', () => {
  it('password sign-in pushes the tokens and the tenant to the native side', async () => {
    const { page, errors } = await launch();
    await signIn(page);
    await signedInView(page);
    assert.match(await page.getByTestId('user-name').textContent(), /Dana/);
    const tokens = await storedTokens(page);
    await eventually(() => lastAuthContext()?.accessToken === tokens.access, 'set_auth_context with the access token');
    assert.deepEqual(lastAuthContext(), {
      apiBase: `${BUILT_API_ORIGIN}/api/v1`, accessToken: tokens.access, refreshToken: tokens.refresh, tenantId: 'demo', appVersion: '1.0.26',
    });
    const title = shell.callsOf('shell|window_set_title');
    assert.deepEqual(title, [{ title: 'Qorva HR v1.0.26' }]);
    assert.deepEqual(errors, []);
  });

  it('two-factor sign-in asks for the code', async () => {
    const { page } = await launch();
    await signIn(page, { id: 'twofa@qorva.test' });
    await page.getByText('Two-factor verification').waitFor();
    await page.getByLabel('Code').fill('000111');
    await page.getByRole('button', { name: 'Verify' }).click();
    assert.equal(await page.getByRole('alert').textContent(), 'Invalid verification code');
    await page.getByLabel('Code').fill('123456');
    await page.getByRole('button', { name: 'Verify' }).click();
    await signedInView(page);
    const verify = (await api.requests('?path=/auth/2fa/verify')).at(-1);
    assert.equal(verify.body.code, '123456');
    assert.equal(typeof verify.body.tempToken, 'string');
    await eventually(() => lastAuthContext()?.accessToken, 'set_auth_context after two-factor');
  });

  it('first sign-in sets a new password, also after two-factor', async () => {
    for (const id of ['firstlogin@qorva.test', 'twofa-firstlogin@qorva.test']) {
      await api.reset();
      const app = await launch();
      const { page } = app;
      await signIn(page, { id, password: 'welcome123' });
      if (id.startsWith('twofa')) {
        await page.getByLabel('Code').fill('123456');
        await page.getByRole('button', { name: 'Verify' }).click();
      }
      await page.getByText('Set a new password').waitFor();
      await page.getByLabel('New password', { exact: true }).fill('brand-new-pass');
      await page.getByLabel('Confirm new password').fill('brand-new-pass');
      await page.getByRole('button', { name: 'Set password & continue' }).click();
      await signedInView(page);
      const reset = (await api.requests('?path=/auth/first-login/reset-password')).at(-1);
      assert.equal(reset.body.newPassword, 'brand-new-pass');
      assert.equal(reset.status, 200);
      await closeApp(app);
    }
  });

  it('forgot password sends the typed workspace and confirms', async () => {
    const { page } = await launch();
    await page.getByLabel('Workspace').fill('demo');
    await page.getByLabel('Email / Mobile / Employee ID').fill('demo@qorva.test');
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    assert.equal(await page.getByLabel('Email', { exact: true }).inputValue(), 'demo@qorva.test');
    await page.getByRole('button', { name: 'Send reset link' }).click();
    await page.getByText('A password reset link has been sent to your email. Check spam too.').waitFor();
    const sent = (await api.requests('?path=/auth/forgot-password')).at(-1);
    assert.equal(header(sent.headers, 'x-tenant-id'), 'demo');
    const { mails } = await api.control('GET', '/outbox');
    assert.deepEqual(mails.map((m) => [m.tenant, m.email, m.known]), [['demo', 'demo@qorva.test', true]]);
    await page.getByRole('button', { name: 'Back to sign in' }).click();
    await signInView(page);
  });

  it('a refused sign-in shows the service message and stores no tokens', async () => {
    const { page } = await launch();
    await signIn(page, { password: 'wrong-password' });
    const alert = await page.getByRole('alert').textContent();
    assert.ok(alert && alert.length > 0);
    assert.equal((await storedTokens(page)).access, null);
  });
});

describe('"Remember me"', () => {
  it('without it a reload keeps the session and a restart signs out', async () => {
    const first = await launch();
    await signIn(first.page, { remember: false });
    await signedInView(first.page);
    await first.page.reload();
    await signedInView(first.page);
    await closeApp(first);
    const second = await launch(first.dir);
    await signInView(second.page);
    assert.equal((await storedTokens(second.page)).access, null);
    assert.equal(await second.page.getByLabel('Workspace').inputValue(), 'demo');
    await eventually(() => lastAuthContext()?.accessToken === '', 'an emptied auth context');
  });

  it('with it a restart restores the session from /auth/me', async () => {
    const first = await launch();
    await signIn(first.page, { remember: true });
    await signedInView(first.page);
    await closeApp(first);
    await api.control('DELETE', '/requests');
    const second = await launch(first.dir);
    await signedInView(second.page);
    assert.equal(await second.page.getByLabel('Email / Mobile / Employee ID').count(), 0);
    const me = await api.requests('?path=/auth/me');
    assert.equal(me.length, 1);
    assert.equal(me[0].status, 200);
  });
});

describe('clock in and out', () => {
  it('sends the service headers and bodies, and tells the native side', async () => {
    const { page, errors } = await launch();
    await signIn(page);
    await signedInView(page);
    await page.getByRole('button', { name: 'Clock In' }).waitFor();
    // The first status read has told the native side that nobody is clocked in.
    await eventually(() => shell.callsOf('set_clock_status').length > 0, 'the first status read');
    assert.deepEqual(shell.callsOf('set_clock_status'), [{ clocked: false }]);
    shell.clear();
    await page.getByRole('button', { name: 'Clock In' }).click();
    await eventually(async () => (await page.getByTestId('clock-state').textContent()) === 'Clocked in', 'the clocked-in card');

    const { access } = await storedTokens(page);
    const clockIn = (await api.requests('?method=POST&path=/attendance/me/clock-in')).at(-1);
    assert.ok(clockIn.status >= 200 && clockIn.status < 300, `clock-in status ${clockIn.status}`);
    assert.deepEqual(clockIn.body, { lat: 52.52, lng: 13.405 });
    assert.equal(header(clockIn.headers, 'origin'), site.origin);
    const handed = shell.callsOf('shell|http_fetch').find((a) => a.url.endsWith('/attendance/me/clock-in'));
    assert.deepEqual(handed.headers[0], ['Origin', site.origin]);
    assert.equal(handed.method, 'POST');
    const expected = {
      'x-tenant-id': 'demo', 'x-agent-id': AGENT_ID, 'x-app-source': 'desktop', 'x-app-version': '1.0.26',
      'x-app-variant': 'tamsel', authorization: `Bearer ${access}`, 'content-type': 'application/json',
    };
    for (const [name, value] of Object.entries(expected)) assert.equal(header(clockIn.headers, name), value, name);

    await eventually(() => shell.callsOf('set_clock_status').some((a) => a.clocked === true), 'set_clock_status true');
    // The clock button reads the status first (adopting a session opened elsewhere), so the
    // native side may hear "not clocked in" once more before the clock-in.
    assert.deepEqual(shell.callsOf('set_clock_status').at(-1), { clocked: true });
    assert.deepEqual(shell.callsOf('set_session_foreign')[0], { foreign: false });
    assert.equal(lastAuthContext().accessToken, access);

    const state = await api.control('GET', '/state');
    const open = state.sessions.filter((s) => !s.clock_out);
    assert.equal(open.length, 1);

    shell.clear();
    await page.getByRole('button', { name: 'Clock Out' }).click();
    await eventually(async () => (await page.getByTestId('clock-state').textContent()) === 'Not clocked in', 'the clocked-out card');
    const clockOut = (await api.requests('?method=POST&path=/attendance/me/clock-out')).at(-1);
    assert.equal(clockOut.status, 200);
    assert.deepEqual(clockOut.body, { lat: 52.52, lng: 13.405 });
    assert.equal(header(clockOut.headers, 'x-agent-id'), AGENT_ID);
    assert.equal(header(clockOut.headers, 'authorization'), `Bearer ${access}`);
    await eventually(() => shell.callsOf('set_clock_status').some((a) => a.clocked === false), 'set_clock_status false');
    assert.deepEqual(errors, []);
  });

  it('a session owned by another device is refused and marked foreign', async () => {
    const { page } = await launch();
    await signIn(page);
    await signedInView(page);
    await page.getByRole('button', { name: 'Clock In' }).click();
    await eventually(async () => (await page.getByTestId('clock-state').textContent()) === 'Clocked in', 'clocked in');
    await api.control('POST', '/attendance', { action: 'owner', agentId: 'other-device' });
    shell.clear();
    await page.getByRole('button', { name: 'Clock Out' }).click();
    const out = await eventually(async () => (await api.requests('?method=POST&path=/attendance/me/clock-out')).at(-1), 'the clock-out request');
    assert.equal(out.status, 409);
    await eventually(() => shell.callsOf('set_session_foreign').some((a) => a.foreign === true), 'set_session_foreign true');
    assert.equal(await page.getByTestId('clock-state').textContent(), 'Clocked in');
  });

  it('signing out while clocked in clocks out and empties the native context', async () => {
    const { page } = await launch();
    await signIn(page);
    await signedInView(page);
    await page.getByRole('button', { name: 'Clock In' }).click();
    await eventually(async () => (await page.getByTestId('clock-state').textContent()) === 'Clocked in', 'clocked in');
    shell.clear();
    await page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name: 'Profile', exact: true }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await signInView(page);
    const out = (await api.requests('?method=POST&path=/attendance/me/clock-out')).at(-1);
    assert.equal(out.status, 200);
    assert.equal(out.body, null);
    const natives = shell.nativeCalls().map((c) => c.cmd).filter((c) => ['set_clock_status', 'set_session_foreign', 'set_auth_context'].includes(c));
    assert.deepEqual(natives.slice(0, 3), ['set_clock_status', 'set_session_foreign', 'set_auth_context']);
    assert.deepEqual(lastAuthContext(), { apiBase: `${BUILT_API_ORIGIN}/api/v1`, accessToken: '', refreshToken: '', tenantId: 'demo', appVersion: '1.0.26' });
  });
});

/** Waits until the page has sent nothing for a second; gives the last request's number. */
async function quietAfterStart() {
  let last = -1;
  for (;;) {
    const seq = (await api.requests()).at(-1)?.seq ?? 0;
    if (seq === last) return seq;
    last = seq;
    await new Promise((r) => setTimeout(r, 1_000));
  }
}

describe('session end', () => {
  it('a renewal that the service refuses shows the sign-in screen within one status read', async () => {
    // Access tokens that always count as expiring: every request renews first.
    await api.control('POST', '/config', { accessTokenTtlSeconds: 60 });
    const { page } = await launch();
    await signIn(page);
    await signedInView(page);
    // The start-up reads settle first, so that the status read below renews for itself instead
    // of riding on a renewal that the service answered before the refusal.
    const since = await quietAfterStart();
    await api.control('POST', '/tokens/revoke', { access: false, refresh: true });
    await page.evaluate(() => window.__QORVA__.emit('system://server-closed', null));
    await signInView(page);
    const reads = await api.requests(`?method=GET&path=/attendance/me/today&since=${since}`);
    assert.ok(reads.length <= 1, `${reads.length} status reads before the sign-in screen`);
    const refused = await api.requests(`?method=POST&path=/auth/refresh&since=${since}`);
    assert.equal(refused.at(-1)?.status, 401);
    assert.deepEqual(await storedTokens(page), { access: null, refresh: null });
    assert.deepEqual(lastAuthContext(), { apiBase: `${BUILT_API_ORIGIN}/api/v1`, accessToken: '', refreshToken: '', tenantId: 'demo', appVersion: '1.0.26' });
  });
});

describe('inactivity policy pushes', () => {
  it("pushes the workspace's policy as whole numbers", async () => {
    await api.control('POST', '/policy', {
      inactivity: { enabled: true, timeoutSeconds: 300 },
      heartbeat: { intervalSeconds: 120 },
      idleClockOut: { enabled: false, thresholdSeconds: 900 },
    });
    const { page } = await launch();
    await signIn(page);
    await signedInView(page);
    await eventually(() => shell.callsOf('set_idle_clockout_enabled').length > 0, 'the policy push');
    assert.deepEqual(shell.callsOf('set_inactive_tracking')[0], { enabled: true, keepaliveSecs: 120 });
    // The idle warning pushes its own threshold when it mounts; the policy's value follows.
    await eventually(() => shell.callsOf('set_idle_threshold').some((a) => a.seconds === 900), 'the policy threshold');
    assert.deepEqual(shell.callsOf('set_idle_clockout_enabled')[0], { enabled: false });
  });

  it('a refused setting does not keep idle clock-out switched on', async () => {
    await api.control('POST', '/policy', { idleClockOut: { enabled: false } });
    shell.overrides.set_inactive_tracking = () => {
      throw 'set_inactive_tracking: invalid args';
    };
    const { page } = await launch();
    await signIn(page);
    await signedInView(page);
    await eventually(() => shell.callsOf('set_idle_clockout_enabled').length > 0, 'the idle clock-out push');
    assert.deepEqual(shell.callsOf('set_idle_clockout_enabled')[0], { enabled: false });
    assert.ok(shell.callsOf('set_idle_threshold').length > 0);
  });
});
