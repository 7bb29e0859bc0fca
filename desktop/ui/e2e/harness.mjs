// End-to-end harness: the built page in Debian's Chromium, the local development API on a
// free port, and a stand-in for the native shell whose HTTP client is carried out by Node
// (so the page sends Origin and its own headers, as in the real program).
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import http from 'node:http';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '..');
export const REPO = path.resolve(UI_DIR, '../..');
const DIST = path.join(UI_DIR, 'dist');

/** The API base the page was built with (the default build talks to the development API). */
export const BUILT_API_ORIGIN = 'http://127.0.0.1:3005';
export const AGENT_ID = '6b1f2c4e-8a7d-4e3f-9c21-5d0a7e6b4f18';

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// ---- the development API ----

export async function startDevApi() {
  const child = spawn(process.execPath, [path.join(REPO, 'dev-api/server.js'), '--host', '127.0.0.1', '--port', '0', '--quiet'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    const t = setTimeout(() => reject(new Error(`dev-api did not start: ${stderr}`)), 10_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /dev-api listening on (http:\/\/[^\s]+)/.exec(out);
      if (m) {
        clearTimeout(t);
        resolve(m[1].replace(/\/$/, ''));
      }
    });
    child.on('exit', (code) => reject(new Error(`dev-api exited (${code}): ${stderr}`)));
  });
  const control = async (method, p, body) => {
    const r = await fetch(`${origin}/__dev${p}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`dev-api ${method} ${p}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    origin,
    control,
    reset: () => control('POST', '/reset', {}),
    requests: async (query = '') => (await control('GET', `/requests${query}`)).requests,
    stop: () => new Promise((r) => {
      if (child.exitCode !== null) return r();
      child.once('exit', r);
      child.kill('SIGTERM');
    }),
  };
}

// ---- the built page on its own origin ----

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

export async function startStaticServer() {
  await stat(path.join(DIST, 'index.html'));
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    let file = path.normalize(path.join(DIST, decodeURIComponent(url.pathname)));
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end();
      return;
    }
    if (url.pathname === '/' || !path.extname(file)) file = path.join(DIST, 'index.html');
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => server.close(r)) };
}

// ---- the stand-in shell ----

const INIT_SCRIPT = `(() => {
  const call = window.__qorva_call;
  window.__QORVA__ = {
    invoke(cmd, args) {
      return call(cmd, args === undefined ? {} : args).then((r) => {
        if (r && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
        return r ? r.ok : null;
      });
    },
    emit() {},
  };
})();`;

function nativeTable() {
  return {
    get_agent_id: () => AGENT_ID,
    get_idle_time: () => 0,
    get_idle_state: () => ({ idleSeconds: 0, hookState: 'healthy', genuineSeen: true }),
    has_screen_recording_permission: () => true,
    privileged_helper_status: () => true,
    'shell|app_version': () => '1.0.26',
    'shell|app_name': () => 'Qorva HR',
    'shell|window_available_monitors': () => [{ name: 'E2E-1', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }],
  };
}

const NULL_COMMANDS = new Set([
  'append_log', 'bring_to_front', 'update_tray_tooltip', 'open_external_url', 'set_idle_threshold', 'set_inactive_tracking',
  'suppress_auto_clockout', 'set_idle_clockout_enabled', 'confirm_presence', 'set_clock_status', 'set_active_task',
  'set_auth_context', 'set_session_foreign', 'shell|window_set_size', 'shell|window_set_position',
  'shell|window_set_always_on_top', 'shell|window_set_title', 'shell|window_intercept_close', 'shell|opener_open_url',
]);

export class FakeShell {
  constructor(apiOrigin) {
    this.apiOrigin = apiOrigin;
    this.calls = [];
    this.overrides = {};
    this.exchanges = new Map();
    this.nextRid = 1;
  }

  /** Native and shell calls the page made, in order; `shell|http_*` left out unless asked. */
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  nativeCalls() {
    return this.calls.filter((c) => !c.cmd.startsWith('shell|') && c.cmd !== 'append_log');
  }

  clear() {
    this.calls.length = 0;
  }

  async handle(cmd, args) {
    this.calls.push({ cmd, args, at: Date.now() });
    const own = this.overrides[cmd];
    if (own) return own(args);
    if (cmd === 'shell|http_fetch') return this.fetch(args);
    if (cmd === 'shell|http_read') return this.read(args);
    if (cmd === 'shell|http_cancel') return this.cancel(args);
    const table = nativeTable();
    if (table[cmd]) return table[cmd](args);
    if (NULL_COMMANDS.has(cmd)) return null;
    throw `command ${cmd} not found`;
  }

  fetch({ url, method, headers, body }) {
    // The page's API base names the development API's usual port; this run's API answers elsewhere.
    let target;
    if (url.startsWith(BUILT_API_ORIGIN + '/')) target = this.apiOrigin + url.slice(BUILT_API_ORIGIN.length);
    else throw `url not allowed on the configured scope: ${url}`;
    const bytes = body == null ? null : 'text' in body ? Buffer.from(body.text, 'utf8') : Buffer.from(body.base64, 'base64');
    const rid = this.nextRid++;
    return new Promise((resolve, reject) => {
      const u = new URL(target);
      const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method, setHost: true }, (res) => {
        const chunks = [];
        const ex = { res, chunks, ended: false, error: null, waiters: [] };
        const wake = () => ex.waiters.splice(0).forEach((w) => w());
        res.on('data', (c) => {
          chunks.push(c);
          wake();
        });
        res.on('end', () => {
          ex.ended = true;
          wake();
        });
        res.on('error', (e) => {
          ex.error = e.message;
          wake();
        });
        this.exchanges.set(rid, ex);
        const list = [];
        for (let i = 0; i < res.rawHeaders.length; i += 2) list.push([res.rawHeaders[i], res.rawHeaders[i + 1]]);
        resolve({ rid, status: res.statusCode, statusText: res.statusMessage ?? '', url, headers: list });
      });
      for (const [k, v] of headers) req.setHeader(k, v);
      req.on('error', (e) => reject(e.message));
      if (bytes) req.setHeader('content-length', bytes.length);
      req.end(bytes ?? undefined);
    });
  }

  async read({ rid }) {
    const ex = this.exchanges.get(rid);
    if (!ex) throw `unknown rid ${rid}`;
    for (;;) {
      if (ex.chunks.length) return { done: false, base64: Buffer.concat(ex.chunks.splice(0)).toString('base64') };
      if (ex.error) throw ex.error;
      if (ex.ended) {
        this.exchanges.delete(rid);
        return { done: true };
      }
      await new Promise((r) => ex.waiters.push(r));
    }
  }

  cancel({ rid }) {
    const ex = this.exchanges.get(rid);
    if (ex) {
      ex.error = 'aborted';
      ex.res.destroy();
      ex.waiters.splice(0).forEach((w) => w());
      this.exchanges.delete(rid);
    }
    return null;
  }
}

// ---- Chromium ----

/** A browser run on a user-data folder; closing and opening again on it is a restart of the program. */
export async function openApp(shell, { userDataDir, pageOrigin, geolocation = { latitude: 52.52, longitude: 13.405 } }) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 420, height: 700 },
    geolocation,
    permissions: ['geolocation'],
  });
  await context.exposeBinding('__qorva_call', async (_source, cmd, args) => {
    try {
      return { ok: (await shell.handle(cmd, args)) ?? null };
    } catch (err) {
      return { err: typeof err === 'string' ? err : String(err?.message ?? err) };
    }
  });
  await context.addInitScript(INIT_SCRIPT);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (!pageOrigin.startsWith('about:')) await page.goto(pageOrigin + '/');
  return { context, page, errors, close: () => context.close() };
}

export async function freshUserDataDir() {
  return mkdtemp(path.join(tmpdir(), 'qorva-e2e-profile-'));
}

export async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true });
}

/** Waits until `check` gives a truthy value (polling), or fails with `what`. */
export async function eventually(check, what, ms = 10_000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function header(list, name) {
  const lower = name.toLowerCase();
  return list.find(([k]) => k.toLowerCase() === lower)?.[1];
}

// The common frame of an end-to-end file: one development API and one static server for the file,
// a fresh stand-in shell and a reset API before each test, and every opened browser and profile
// folder closed and removed. `bind` receives { api, site, shell } whenever they change; the file
// pushes what it opens onto the returned `open` and `dirs`.
export function useSuite(bind) {
  const state = { api: undefined, site: undefined, shell: undefined };
  const open = [];
  const dirs = [];
  before(async () => {
    state.api = await startDevApi();
    state.site = await startStaticServer();
    bind(state);
  });
  after(async () => {
    for (const app of open.splice(0)) await app.close().catch(() => {});
    for (const d of dirs.splice(0)) await removeDir(d);
    await state.site?.stop();
    await state.api?.stop();
  });
  beforeEach(async () => {
    for (const app of open.splice(0)) await app.close().catch(() => {});
    await state.api.reset();
    state.shell = new FakeShell(state.api.origin);
    bind(state);
  });
  return { open, dirs };
}
