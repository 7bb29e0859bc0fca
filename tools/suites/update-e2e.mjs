// The WebDriver half of tools/suites/update-e2e, run as the ordinary user: starts the installed
// qorva-desktop through WebKitWebDriver and signs in (when it is not still signed in). Phase
// "helper" (QV_PHASE): a workspace that blocks a domain (the helper writes it to the hosts file),
// the development API publishes a package signed by a stranger's key and then the good one, and
// the app is asked for its silent update each time. Phase "shell": the update banner's
// "Update Now" and the update gate's install through the shell's updater, with the stand-in
// pkexec's consent agent answering as this driver writes to $QV_POLKIT/answer, and a silent
// update asked while the agent holds the dialog up.
// Prints "ok <label>" or "FAIL <label>: <detail>" per check, then "done".
import fs from 'node:fs';
import net from 'node:net';
import { spawn, spawnSync } from 'node:child_process';

const phase = process.env.QV_PHASE;
const pkgs = process.env.QV_PKGS;
const version = process.env.QV_NEW;
const oldVersion = process.env.QV_OLD;
const polkit = process.env.QV_POLKIT;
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

async function signIn(exec) {
  const at = await until('the sign-in form or the home screen', () =>
    exec("return document.querySelector('form') ? 'form' : document.querySelector('[data-testid=clock-state]') ? 'home' : null"));
  if (at !== 'form') return;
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
}

async function helperPhase(exec, silentUpdate, first) {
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
  await signIn(exec);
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
}

const installedVersion = () =>
  spawnSync('dpkg-query', ['-W', '-f', '${Version}', 'qorva-hr'], { encoding: 'utf8' }).stdout.trim();
const leftPackages = () => fs.readdirSync(process.env.TMPDIR).filter((n) => n.startsWith('qorva-update-'));
const consentCalls = () => fs.readFileSync(`${polkit}/calls`, 'utf8').split('\n').filter(Boolean);
const answer = (a) => fs.writeFileSync(`${polkit}/answer`, `${a}\n`);

// The banner's state, and the page's count of the updater's progress events (counted where the
// shell delivers events, whoever listens).
const BANNER = `
  const p = [...document.querySelectorAll('p')].find((e) => e.textContent.trim() === 'Update Available');
  const box = p && p.closest('div.flex');
  const button = box && [...box.querySelectorAll('button')].find((b) => /^(Update Now|Installing)/.test(b.textContent.trim()));
  const state = button ? { text: button.textContent.trim(), disabled: button.disabled, line: box.textContent } : null;`;
const COUNT_PROGRESS = `
  const b = window.__QORVA__;
  if (!b.__progress) {
    let inner = b.emit;
    b.__progress = { events: 0 };
    Object.defineProperty(b, 'emit', { configurable: true, get() {
      return (name, payload) => { if (name === 'shell://updater-progress') b.__progress.events += 1; return inner && inner(name, payload); };
    }, set(v) { inner = v; } });
  }`;

async function shellPhase(exec, silentUpdate, first) {
  await signIn(exec);
  const HOME = "return !!document.querySelector('[data-testid=clock-state]') && !document.querySelector('[role=\"alertdialog\"]')";
  await until('the home screen', () => exec(HOME));
  // A fresh page, the banner's daily check due again: it asks the shell's updater at mount and
  // holds no offer of an earlier check.
  const reload = async () => {
    await exec("window.__before_reload = true; localStorage.removeItem('lastUpdateCheck'); setTimeout(() => location.reload(), 0); return true;");
    await until('the reloaded page', () => exec("return !window.__before_reload && document.readyState === 'complete'"));
  };
  // The home screen's banner offers the update.
  const offer = async () => {
    await reload();
    await until('the home screen', () => exec(HOME));
    return until('the banner offering the update', () => exec(`${BANNER} return state && !state.disabled && state.line.includes('v${version}') ? state : null;`));
  };
  const pressUpdateNow = () =>
    exec(`${COUNT_PROGRESS} ${BANNER} button.click(); return true;`);
  const bannerSettles = () =>
    until('the banner to leave busy', () => exec(`${BANNER} return state && state.text === 'Update Now' && !state.disabled ? state : null;`), 60000);

  // A package signed by another key: the download's check refuses it before anything runs.
  await publish(`${pkgs}/stranger/qorva-hr_${version}_amd64.deb`);
  await offer();
  await pressUpdateNow();
  await until('the banner to go busy', () => exec(`${BANNER} return state && state.disabled;`), 10000).catch(() => {});
  await bannerSettles()
    .then(() => check('a stranger-signed update through the banner clears busy', true))
    .catch((e) => check('a stranger-signed update through the banner clears busy', false, e.message));
  check('and is never handed to pkexec', consentCalls().length === 0, consentCalls().join(' | '));
  check(`and nothing is installed (still ${oldVersion})`, installedVersion() === oldVersion, installedVersion());

  // The signed package, the authentication dialog dismissed.
  await publish(`${pkgs}/qorva-hr_${version}_amd64.deb`);
  answer('cancel');
  await offer();
  await pressUpdateNow();
  await bannerSettles()
    .then(() => check('a cancelled authentication clears the banner\'s busy state', true))
    .catch((e) => check('a cancelled authentication clears the banner\'s busy state', false, e.message));
  const calls = consentCalls();
  check('the shell\'s updater asked pkexec for apt-get install of the package in a private folder',
    calls.length === 1 && new RegExp(`^/usr/bin/apt-get install -y ${process.env.TMPDIR}/qorva-update-[^/ ]+/qorva-update\\.deb$`).test(calls[0]),
    calls.join(' | '));
  const progress = await exec('return window.__QORVA__.__progress ? window.__QORVA__.__progress.events : 0');
  check('the download\'s progress events reach the page', progress > 0, String(progress));
  check('the package and its folder are deleted after a cancelled authentication', leftPackages().length === 0, leftPackages().join(','));
  check(`nothing is installed after a cancelled authentication (still ${oldVersion})`, installedVersion() === oldVersion, installedVersion());

  // The update gate (the service requires the new version), its authentication dismissed too.
  await fetch(`${api}/__dev/update-check`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ forceUpdate: true }),
  });
  await reload();
  const GATE = `const gate = [...document.querySelectorAll('[role="alertdialog"]')].find((g) => /Update Required/.test(g.textContent));
    const button = gate && [...gate.querySelectorAll('button')].find((b) => /^(Update Now|Installing)/.test(b.textContent.trim()));
    const error = gate && gate.querySelector('[role="alert"]');`;
  await until('the update gate', () => exec(`${GATE} return !!button && !button.disabled;`));
  await exec(`${GATE} button.click(); return true;`);
  await until('the gate\'s failure line', () => exec(`${GATE} return error && !button.disabled ? error.textContent.trim() : null;`), 60000)
    .then((text) => check('a cancelled authentication in the update gate clears busy and shows the failure line',
      text === 'Update failed. Please download the latest version manually.', text))
    .catch((e) => check('a cancelled authentication in the update gate clears busy and shows the failure line', false, e.message));
  check('the gate asked pkexec once more', consentCalls().length === 2, consentCalls().join(' | '));
  check(`nothing is installed after the gate's cancelled authentication (still ${oldVersion})`, installedVersion() === oldVersion, installedVersion());

  // The banner's update waits at the authentication dialog while a silent update comes due: the
  // silent run stands aside (the helper is handed nothing, the app does not exit for it). Then
  // approved: the update installs, and the program restarts at the new version through its own
  // restart.
  await fetch(`${api}/__dev/update-check`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ forceUpdate: false }),
  });
  answer('hold');
  const logBefore = fs.readFileSync(logFile, 'utf8').length;
  await offer();
  await pressUpdateNow();
  const dialogUp = () => fs.readdirSync(`${polkit}/req`).some((n) => n.endsWith('.req'));
  await until('the authentication dialog', dialogUp, 60000)
    .then(async () => {
      const silent = await silentUpdate();
      check('a silent update while the dialog is up stands aside as an installation in progress',
        !silent.ok && /already being installed/.test(silent.error), JSON.stringify(silent));
      await sleep(2000);
      check('the app does not exit for it', appPids().join(',') === first.join(','), appPids().join(','));
      const state = await exec(`${BANNER} return state;`);
      check('the banner stays busy meanwhile', !!state && state.disabled && /^Installing/.test(state.text), JSON.stringify(state));
    })
    .catch((e) => check('a silent update while the dialog is up stands aside as an installation in progress', false, e.message));
  answer('approve');
  await until('the app to restart', () => {
    const now = appPids();
    return now.length === 1 && now[0] !== first[0];
  }, 180000)
    .then(() => check('the app restarts after the installation', true))
    .catch((e) => check('the app restarts after the installation', false, `${e.message}; ${appPids().join(',')}`));
  check(`dpkg-query reports ${version}`, installedVersion() === version, installedVersion());
  await until('the new start-up line', () => fs.readFileSync(logFile, 'utf8').slice(logBefore).includes(`[startup] Qorva HR v${version} (linux x86_64)`), 30000)
    .then(() => check(`the restarted app writes [startup] Qorva HR v${version} (linux x86_64)`, true))
    .catch((e) => check(`the restarted app writes [startup] Qorva HR v${version} (linux x86_64)`, false, e.message));
  check('the package and its folder are deleted after the installation', leftPackages().length === 0, leftPackages().join(','));
}

let pageText = async () => '(no session)';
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
  pageText = () => exec("return document.body.innerText.replace(/\\s+/g, ' ').slice(0, 400)");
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

  if (phase === 'helper') await helperPhase(exec, silentUpdate, first);
  else await shellPhase(exec, silentUpdate, first);
} catch (e) {
  const page = await pageText().catch(() => '(no page)');
  check('the WebDriver run', false, `${e.message}; the page shows: ${page}`);
} finally {
  driver.kill();
}
console.log('done');
