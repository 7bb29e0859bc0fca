// The WebDriver half of tools/suites/update-e2e, run as the ordinary user: starts the installed
// qorva-desktop through WebKitWebDriver, signs in to a workspace that blocks a domain (the helper
// writes it to the hosts file), has the development API publish a package signed by a
// stranger's key and then the good one, and asks the app for its silent update each time.
// Prints "ok <label>" or "FAIL <label>: <detail>" per check, then "done".
import fs from 'node:fs';
import net from 'node:net';
import { spawn, spawnSync } from 'node:child_process';

const pkgs = process.env.QV_PKGS;
const version = process.env.QV_NEW;
const logFile = process.env.QV_LOG;
const api = 'http://127.0.0.1:3005';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function check(label, ok, detail = '') {
  console.log(ok ? `ok ${label}` : `FAIL ${label}${detail ? `: ${detail}` : ''}`);
}
async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      if (Date.now() > end) throw new Error(`${what}: ${e.message}`);
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}
const appPids = () =>
  spawnSync('pgrep', ['-u', String(process.getuid()), '-x', 'qorva-desktop'], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean);
async function publish(file) {
  const r = await fetch(`${api}/__dev/release`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ file, version }),
  });
  if (!r.ok) throw new Error(`publishing ${file}: ${r.status} ${await r.text()}`);
}

const driverPort = await new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], { stdio: 'ignore' });
const base = `http://127.0.0.1:${driverPort}`;
async function wd(method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(j.value)}`);
  return j.value;
}

try {
  await until('WebKitWebDriver', () => fetch(`${base}/status`).then((r) => r.ok), 15000);
  const session = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: '/opt/qorva-hr/qorva-desktop', args: ['--automation'] } } },
  });
  const sid = session.sessionId;
  const exec = (script, args = []) => wd('POST', `/session/${sid}/execute/sync`, { script, args });
  // The page's own call of the silent update; {ok, value} or {ok: false, error}.
  const silentUpdate = () =>
    wd('POST', `/session/${sid}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        window.__QORVA__.invoke('install_update_silently', {}).then(
          (value) => done({ ok: true, value }),
          (e) => done({ ok: false, error: typeof e === 'string' ? e : String(e && e.message || e) }));`,
      args: [],
    });
  await until('the embedded page', () => exec("return document.readyState === 'complete' && typeof window.__QORVA__ === 'object'"));
  const first = appPids();
  check('the installed qorva-desktop runs as the user', first.length === 1, first.join(','));
  await until('the start-up line', () => fs.readFileSync(logFile, 'utf8').includes('[startup] Qorva HR v'), 15000)
    .then(() => check('the app writes its start-up line', true))
    .catch((e) => check('the app writes its start-up line', false, e.message));

  // A workspace whose configuration blocks a domain: once signed in, the installed app has the
  // installed helper beside it write the block into the hosts file.
  await fetch(`${api}/__dev/faults`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      method: 'GET',
      path: '/desktop-tracking/me/config',
      body: { success: true, data: { clockInEnabled: true, screenshot: { enabled: false, intervalSeconds: 300 }, appUsage: { enabled: false },
        idleIntegrity: { enabled: false }, blockedApps: [], blockedDomains: ['blocked.example'] } },
    }),
  });
  await until('the sign-in form', () => exec("return !!document.querySelector('form')"));
  await exec(`
    const fill = (text, value) => {
      const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(text));
      const input = label.control || label.querySelector('input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    fill('Workspace', 'demo');
    fill('Email / Mobile / Employee ID', 'demo@qorva.test');
    fill('Password', 'demo1234');
    [...document.querySelectorAll('button')].find((b) => /^Sign in/.test(b.textContent.trim())).click();`);
  await until('the block in the hosts file', () => /blocked\.example/.test(fs.readFileSync('/etc/hosts', 'utf8')), 30000)
    .then(() => check('a signed-in workspace that blocks a domain has the helper write it to the hosts file', true))
    .catch((e) => check('a signed-in workspace that blocks a domain has the helper write it to the hosts file', false, e.message));

  // A package whose signature is not the release channel's key.
  await publish(`${pkgs}/stranger/qorva-hr_${version}_amd64.deb`);
  const refused = await silentUpdate();
  check('a package signed by another key is refused', !refused.ok && /signature/.test(refused.error), JSON.stringify(refused));
  await sleep(2000);
  check('the app keeps running', appPids().join(',') === first.join(','), appPids().join(','));

  // The good package.
  await publish(`${pkgs}/qorva-hr_${version}_amd64.deb`);
  const accepted = await silentUpdate().catch((e) => ({ ok: false, error: e.message }));
  check('the helper accepts the signed package', accepted.ok && accepted.value === 'installing', JSON.stringify(accepted));
  await until('the app to exit', () => !appPids().includes(first[0]), 60000)
    .then(() => check('the app exits for the installation', true))
    .catch((e) => check('the app exits for the installation', false, e.message));
} catch (e) {
  check('the WebDriver run', false, e.message);
} finally {
  driver.kill();
}
console.log('done');
