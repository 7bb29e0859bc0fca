// The web interface's running costs, side by side with their anchors, one figure a line:
//   cpu      CPU of qorva-desktop and its web processes over windows of --window seconds signed in
//            and clocked in (full layout) and with a task running (mini bar), each against the
//            least WebKitGTK program (webview_floor, its web view set up as the agent's) showing
//            one text node that changes once a second. For comparison, the sign-in page, the mini
//            bar with its window unmapped (xdotool), and the floor's node standing still. The
//            clocked-in windows end within two minutes of the agent's start: the bench's input is
//            synthesised, which the agent does not count as the user's, and after two minutes
//            without the user's input its clock stops counting (and repainting).
//   startup  process start to first contentful paint, and the PSS at the sign-in page, of
//            qorva-desktop against the least WebKitGTK program (webview_floor) loading the same
//            built page from loopback HTTP, alternated, --runs starts each.
//   soak     PSS of every process over --soak minutes clocked in with screenshots every 60 s,
//            application usage and a task running: the low of the last fifth against the low of
//            the first fifth after a baseline (the first fifth of the run, at most 5 min), the
//            libraries' pages counted at the share they had at the baseline. Under a window
//            manager (openbox), another window takes the foreground in turns with the agent's.
// node desktop/bench/web_bench.mjs --desktop EXE --floor EXE --dist DIR [--api URL]
//      [--only cpu,startup,soak] [--runs 5] [--window 30] [--soak 6]
// Needs DISPLAY, WebKitWebDriver and the development API (default http://127.0.0.1:3005), which
// the benchmark resets and reconfigures. tools/bench runs it on a private display and network.
import fs from 'node:fs';
import os from 'node:os';
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const desktopExe = path.resolve(args.desktop);
const floorExe = path.resolve(args.floor);
const dist = path.resolve(args.dist);
const api = args.api || 'http://127.0.0.1:3005';
const only = new Set((args.only || 'cpu,startup,soak').split(','));
const runs = Number(args.runs || 5);
const windowS = Number(args.window || 30);
const soakMin = Number(args.soak || 6);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- /proc

const clockTick = 100; // USER_HZ
const bootTimeMs = Number(/btime (\d+)/.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]) * 1000;
function procStat(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return { ppid: Number(f[1]), startMs: bootTimeMs + (Number(f[19]) * 1000) / clockTick };
}
function descendants(root) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      parent.set(Number(d), procStat(d).ppid);
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const [c, pp] of parent) if (pp === p) (out.push(c), walk(c));
  };
  walk(root);
  return out;
}
const tree = (pid) => [pid, ...descendants(pid)];
function pssKiB(pids) {
  let t = 0;
  for (const p of pids) {
    try {
      t += Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]);
    } catch {}
  }
  return t;
}
/** The kinds of a process tree's PSS (KiB): anonymous, shared memory and file-backed. */
function pssKinds(pids) {
  const t = { anon: 0, shmem: 0, file: 0 };
  for (const p of pids) {
    try {
      const r = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      for (const [k, name] of [['anon', 'Pss_Anon'], ['shmem', 'Pss_Shmem'], ['file', 'Pss_File']]) {
        t[k] += Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(r)?.[1] ?? 0);
      }
    } catch {}
  }
  return t;
}
/**
 * KiB of file pages the tree has in memory, each page counted once however many of its
 * processes map it (page frames from /proc/PID/pagemap; 0 when they cannot be read, as
 * without root). Unlike a PSS share, this does not move when other programs map the same
 * libraries.
 */
function ownFileKiB(pids) {
  const frames = new Set();
  const buf = Buffer.alloc(8 * 4096);
  for (const p of pids) {
    let maps;
    let fd;
    try {
      maps = fs.readFileSync(`/proc/${p}/maps`, 'utf8');
      fd = fs.openSync(`/proc/${p}/pagemap`, 'r');
    } catch {
      continue;
    }
    try {
      for (const l of maps.split('\n')) {
        const m = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ (\d+)\s+(\/.*)?$/.exec(l);
        if (!m || m[3] === '0' || !m[4] || /^\/(memfd:|dev\/|SYSV)/.test(m[4]) || m[4].endsWith('(deleted)')) continue;
        for (let a = parseInt(m[1], 16) / 4096, b = parseInt(m[2], 16) / 4096; a < b; a += 4096) {
          const got = fs.readSync(fd, buf, 0, Math.min(4096, b - a) * 8, a * 8);
          for (let i = 0; i + 8 <= got; i += 8) {
            const hi = buf.readUInt32LE(i + 4);
            // bit 63: present, bit 61: a file page; bits 0-54: the frame
            if (hi & 0x80000000 && hi & 0x20000000) frames.add((hi & 0x7fffff) * 2 ** 32 + buf.readUInt32LE(i));
          }
        }
      }
    } catch {
    } finally {
      fs.closeSync(fd);
    }
  }
  frames.delete(0);
  return frames.size * 4;
}
function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}
/**
 * Nanoseconds each thread of the process tree of `pid` has run, by "pid/tid", from the
 * scheduler's own count (/proc/.../schedstat): exact, where the clock ticks of /proc/PID/stat
 * come in 10 ms steps, which over a window of seconds is a tenth of the figures measured here.
 */
function threadRuntimes(pids) {
  const out = new Map();
  for (const p of pids) {
    let tasks;
    try {
      tasks = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      continue;
    }
    for (const t of tasks) {
      try {
        const ns = Number(fs.readFileSync(`/proc/${p}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
        out.set(`${p}/${t}`, { pid: p, name: `${comm(p)}:${comm(`${p}/task/${t}`)}`, ns });
      } catch {}
    }
  }
  return out;
}
/** Percent of one core the process tree of `pid` used over `seconds`, in all and by program. */
async function cpuPercent(pid, seconds) {
  const pids = tree(pid);
  const t0 = threadRuntimes(pids);
  const w0 = performance.now();
  await sleep(seconds * 1000);
  const t1 = threadRuntimes(pids);
  const scale = 100 / 1e6 / (performance.now() - w0);
  const threads = [...t1].map(([k, v]) => ({ ...v, pct: (v.ns - (t0.get(k)?.ns ?? 0)) * scale }));
  const each = pids.map((p) => ({ name: comm(p), pct: threads.filter((t) => t.pid === p).reduce((a, t) => a + t.pct, 0) }));
  const busy = threads.filter((t) => t.pct >= 0.1).sort((a, b) => b.pct - a.pct);
  const total = each.reduce((a, e) => a + e.pct, 0);
  return {
    total,
    each: `${each.map((e) => `${e.name} ${fmt(e.pct, 2)}`).join(', ')}; busiest threads ${busy.map((t) => `${t.name} ${fmt(t.pct, 2)}`).join(', ') || 'none'}`,
  };
}

/** An X tool's output, or '' when it fails. */
const xtool = (tool) => (argv) => {
  try {
    return execFileSync(tool, argv, { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch {
    return '';
  }
};
const xdotool = xtool('xdotool');
const xprop = xtool('xprop');

// ---------------------------------------------------------------- servers and the driver

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.json': 'application/json' };
function staticServer(root) {
  const s = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = path.join(root, rel);
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html');
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve({ s, url: `http://127.0.0.1:${s.address().port}/` })));
}

async function devApi(method, p, body) {
  const r = await fetch(`${api}/__dev${p}`, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
  if (!r.ok) throw new Error(`dev API ${method} ${p}: ${r.status} ${await r.text()}`);
  return r.json();
}

/** A fresh program under WebKitWebDriver, with data, cache and runtime folders of its own. */
async function launch(exe, extraArgs = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorva-web-bench-'));
  for (const d of ['runtime', 'data', 'config', 'cache']) fs.mkdirSync(path.join(dir, d), { mode: 0o700 });
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: path.join(dir, 'runtime'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
  };
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const wd = async (method, p, body) => {
    const r = await fetch(base + p, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${p}: ${JSON.stringify(j.value)}`);
    return j.value;
  };
  for (let i = 0; i < 200; i++) {
    if (await fetch(`${base}/status`).then((r) => r.ok, () => false)) break;
    await sleep(50);
  }
  const { sessionId } = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: exe, args: ['--automation', ...extraArgs] } } },
  });
  const s = `/session/${sessionId}`;
  const pid = descendants(driver.pid).find((p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`) === exe;
    } catch {
      return false;
    }
  });
  const exec = (script, a = []) => wd('POST', `${s}/execute/sync`, { script, args: a });
  const find = async (xpath, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = await wd('POST', `${s}/element`, { using: 'xpath', value: xpath }).catch(() => null);
      if (found) return Object.values(found)[0];
      if (Date.now() > end) {
        const text = await exec('return document.body.innerText').catch(() => '');
        throw new Error(`no element ${xpath}; the page shows: ${String(text).replace(/\s+/g, ' ').slice(0, 300)}`);
      }
      await sleep(200);
    }
  };
  const click = async (xpath) => wd('POST', `${s}/element/${await find(xpath)}/click`, {});
  const type = async (xpath, text) => wd('POST', `${s}/element/${await find(xpath)}/value`, { text });
  const close = async () => {
    await wd('DELETE', s).catch(() => {});
    try {
      process.kill(pid);
    } catch {}
    driver.kill();
    await sleep(500);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { pid, exec, find, click, type, close };
}

async function firstPaintMs(app) {
  for (let i = 0; i < 600; i++) {
    const at = await app
      .exec(`const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');
        return e ? performance.timeOrigin + e.startTime : null;`)
      .catch(() => null);
    if (at) return at - procStat(app.pid).startMs;
    await sleep(25);
  }
  throw new Error('no first contentful paint');
}

async function signInAndClockIn(app) {
  await app.type("//input[@id='workspace']", 'demo');
  await app.type("//input[@id='identifier']", 'demo@qorva.test');
  await app.type("//input[@id='password']", 'demo1234');
  await app.click("//form[@aria-label='Sign in']//button[@type='submit']");
  await app.click("//button[normalize-space()='Clock in' or normalize-space()='Clock In']");
  await app.find("//nav[@aria-label='Sections']");
}
async function startTask(app) {
  await app.click("(//button[normalize-space()='Start'])[1]");
  await app.find("//*[@data-testid='mini-total']");
}

// ---------------------------------------------------------------- output

const fmt = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
/** One line: the figure, its anchor and the ratio against the goal. */
function line(name, value, unit, anchorName, anchor, goal, goalText) {
  const ratio = value / anchor;
  const met = ratio <= goal;
  console.log(`${name}: ${fmt(value, 2)} ${unit}; anchor ${anchorName} ${fmt(anchor, 2)} ${unit}; ratio ${fmt(ratio, 2)} (goal ≤ ${goalText}) ${met ? 'met' : 'NOT MET'}`);
}

// ---------------------------------------------------------------- the comparisons

// What the engine itself charges for the least a clocked-in agent must show: the least
// WebKitGTK program, its web view set up as qorva-desktop's, showing one short text node that
// changes once a second and nothing else; and the same node standing still.
const floorPage = (script) => `data:text/html,${encodeURIComponent(`<body>0<script>${script}</script>`)}`;
const floorPages = {
  still: floorPage(''),
  ticking: floorPage('let n = 0; const t = document.body.firstChild; setInterval(() => { t.data = String(++n); }, 1000);'),
};
async function floorCpu(which) {
  const floor = await launch(floorExe, [floorPages[which]]);
  try {
    await floor.find('//body[text()]');
    await sleep(5000);
    return await cpuPercent(floor.pid, windowS);
  } finally {
    await floor.close();
  }
}

async function cpu() {
  // The floor's ticking figure is read before and after the agent's, and the anchor is their
  // mean, so a machine whose load drifts during the run moves both sides alike.
  const ticking = [await floorCpu('ticking')];
  await devApi('POST', '/reset', {});
  const app = await launch(desktopExe);
  let signIn, full, mini, hidden, visibility;
  try {
    await app.find("//form[@aria-label='Sign in']");
    await sleep(5000);
    signIn = await cpuPercent(app.pid, windowS);
    await signInAndClockIn(app);
    await sleep(5000);
    full = await cpuPercent(app.pid, windowS);
    await startTask(app);
    await sleep(5000);
    mini = await cpuPercent(app.pid, windowS);
    // And with the window unmapped, as when it is closed to the tray: nothing should paint.
    for (const id of execFileSync('xdotool', ['search', '--pid', String(app.pid)]).toString().split(/\s+/).filter(Boolean)) {
      execFileSync('xdotool', ['windowunmap', id]);
    }
    await sleep(2000);
    visibility = await app.exec('return document.visibilityState');
    hidden = await cpuPercent(app.pid, windowS);
  } finally {
    await app.close();
  }
  ticking.push(await floorCpu('ticking'));
  const standing = await floorCpu('still');
  const anchor = (ticking[0].total + ticking[1].total) / 2;
  const anchorName = `webview_floor one figure ticking (${ticking.map((t) => fmt(t.total, 2)).join(' and ')})`;
  console.log(`cpu webview_floor, one text node changing once a second: ${fmt(anchor, 2)} % of a core (${ticking[0].each})`);
  console.log(`cpu webview_floor, the same node standing still (for comparison): ${fmt(standing.total, 2)} % of a core (${standing.each})`);
  console.log(`cpu sign-in page (for comparison): ${fmt(signIn.total, 2)} % of a core (${signIn.each})`);
  line('cpu clocked in, full layout', full.total, '% of a core', anchorName, anchor, 1.1, '1.1');
  console.log(`  by process: ${full.each}`);
  line('cpu task running, mini bar', mini.total, '% of a core', anchorName, anchor, 1.1, '1.1');
  console.log(`  by process: ${mini.each}`);
  console.log(`cpu mini bar, window hidden (page ${visibility}; for comparison): ${fmt(hidden.total, 2)} % of a core (${hidden.each})`);
}

async function startup() {
  const site = await staticServer(dist);
  const results = { desktop: { paint: [], pss: [] }, floor: { paint: [], pss: [] } };
  try {
    for (let i = 0; i < runs; i++) {
      for (const which of ['floor', 'desktop']) {
        const app = which === 'desktop' ? await launch(desktopExe) : await launch(floorExe, [site.url]);
        try {
          const paint = await firstPaintMs(app);
          await sleep(4000); // let the sign-in page settle before reading memory
          results[which].paint.push(paint);
          results[which].pss.push(pssKiB(tree(app.pid)) / 1024);
        } finally {
          await app.close();
        }
      }
    }
  } finally {
    site.s.close();
  }
  const d = results.desktop;
  const f = results.floor;
  console.log(`startup runs (ms): qorva-desktop ${d.paint.map((v) => fmt(v, 0)).join(' ')}; webview_floor ${f.paint.map((v) => fmt(v, 0)).join(' ')}`);
  line(`startup to first contentful paint (median of ${runs})`, median(d.paint), 'ms', 'webview_floor', median(f.paint), 1.2, '1.2');
  line(`memory at the sign-in page, PSS (median of ${runs})`, median(d.pss), 'MiB', 'webview_floor', median(f.pss), 1.1, '1.1');
}

async function soak() {
  await devApi('POST', '/reset', {});
  await devApi('POST', '/policy', { tenant: 'demo', idleClockOut: { enabled: false } });
  await devApi('POST', '/faults', {
    method: 'GET',
    path: '/desktop-tracking/me/config',
    body: { success: true, data: { clockInEnabled: true, screenshot: { enabled: true, intervalSeconds: 60 }, appUsage: { enabled: true }, idleIntegrity: { enabled: false }, blockedApps: [], blockedDomains: [] } },
  });
  // Application usage needs a foreground window the agent can name: a window manager keeps
  // the display's active window, and another program's window takes the foreground in turns
  // with the agent's, under a new title each time.
  const others = [spawn('openbox', [], { stdio: 'ignore' })];
  for (let i = 0; i < 100 && !xprop(['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'); i++) await sleep(100);
  const app = await launch(desktopExe);
  let switcher;
  try {
    await app.find("//form[@aria-label='Sign in']");
    await signInAndClockIn(app);
    await startTask(app);
    const note = spawn('xmessage', ['-geometry', '360x120+40+40', 'Quarterly report'], { stdio: 'ignore' });
    others.push(note);
    let noteWin = '';
    for (let i = 0; i < 100 && !noteWin; i++) {
      await sleep(100);
      noteWin = xdotool(['search', '--classname', 'xmessage']).split(/\s+/).filter(Boolean)[0] ?? '';
    }
    xprop(['-id', noteWin, '-f', '_NET_WM_PID', '32c', '-set', '_NET_WM_PID', String(note.pid)]);
    const agentWin = xdotool(['search', '--onlyvisible', '--pid', String(app.pid)]).split(/\s+/).filter(Boolean)[0] ?? '';
    let turn = 0;
    switcher = setInterval(() => {
      turn += 1;
      if (turn % 2 === 0) return void xdotool(['windowactivate', agentWin]);
      xdotool(['set_window', '--name', `Quarterly report ${turn}`, noteWin]);
      xdotool(['windowactivate', noteWin]);
    }, 25_000);
    const samples = [];
    const start = Date.now();
    const total = soakMin * 60_000;
    const baseAt = Math.min(5 * 60_000, total / 5);
    while (Date.now() - start < total) {
      await sleep(30_000);
      const pids = tree(app.pid);
      const kinds = pssKinds(pids);
      samples.push({
        t: Date.now() - start,
        pss: pssKiB(pids) / 1024,
        anon: kinds.anon / 1024,
        shmem: kinds.shmem / 1024,
        file: kinds.file / 1024,
        own: ownFileKiB(pids) / 1024,
        each: pids.map((p) => `${comm(p)} ${fmt(pssKiB([p]) / 1024, 0)} (anonymous ${fmt(pssKinds([p]).anon / 1024, 0)})`).join(' + '),
      });
    }
    // A capture and the collector hold memory for a while, so single readings swing by tens of
    // MiB: what stays is the low the readings come back to. Compare the lows of the first and
    // the last fifth after the baseline (medians shown beside them).
    // The file-backed part of a PSS is the libraries' pages split among every process on the
    // machine that maps them, so it moves by tens of MiB whenever another WebKit program starts
    // or ends. The figure holds that split where it was at the baseline: anonymous and shared
    // memory as read, file pages as the baseline's share of each page the tree has in memory.
    const after = samples.filter((x) => x.t >= baseAt);
    const fifth = Math.max(2, Math.round(after.length / 5));
    const first = after.slice(0, fifth);
    const last = after.slice(-fifth);
    const share = median(first.map((x) => (x.own > 0 ? x.file / x.own : NaN)));
    const held = (x) => x.anon + x.shmem + (Number.isFinite(share) ? share * x.own : x.file);
    const low = (xs, f = held) => Math.min(...xs.map(f));
    const base = low(first);
    const end = low(last);
    const mid = (xs, f = held) => median(xs.map(f));
    console.log(`soak medians (MiB): first fifth after the baseline ${fmt(mid(first), 1)}, last fifth ${fmt(mid(last), 1)}`);
    const count = async (prefix) => (await devApi('GET', `/requests?path=${prefix}*`).catch(() => null))?.requests?.length ?? NaN;
    console.log(`soak PSS, anonymous in brackets (MiB): ${samples.map((x) => `${fmt(x.t / 60000, 1)} min ${fmt(x.pss, 0)} (${fmt(x.anon, 0)})`).join(', ')}`);
    const kind = (name, f) => `${name} ${fmt(low(first, f), 1)} → ${fmt(low(last, f), 1)}`;
    console.log(
      `soak by kind, lows of the first and last fifth (MiB): ${kind('PSS as read', (x) => x.pss)}; ${kind('anonymous', (x) => x.anon)}; ${kind('shared memory', (x) => x.shmem)}; ${kind('file share', (x) => x.file)}; ${kind('file pages in memory', (x) => x.own)}${Number.isFinite(share) ? '' : ' (page frames unreadable: the figure uses the file share as read)'}`,
    );
    console.log(`soak PSS by process at the end (MiB): ${samples.at(-1)?.each}`);
    // The other window as the foreground, in screenshots confirmed or waiting and in usage segments.
    const bodies = async (prefix) => ((await devApi('GET', `/requests?path=${prefix}*`).catch(() => null))?.requests ?? []).map((r) => r.body);
    const naming = (x) => JSON.stringify(x).split('xmessage').length - 1;
    const waiting = String(await app.exec('return JSON.stringify(localStorage)').catch(() => ''));
    const usage = await bodies('/desktop-tracking/me/app-usage');
    console.log(
      `soak requests: screenshots ${await count('/desktop-tracking/me/screenshots')}, app usage ${usage.length}; the other window in the foreground in ${naming(await bodies('/desktop-tracking/me/screenshots')) + naming(waiting)} screenshots and ${naming(usage)} usage segments`,
    );
    line(`memory over ${soakMin} min, low of the last fifth (PSS, file pages shared as at the baseline)`, end, 'MiB', `low of the first fifth after ${fmt(baseAt / 60000, 1)} min`, base, 1.05, '1.05');
  } finally {
    clearInterval(switcher);
    await app.close();
    for (const p of others) p.kill();
  }
}

for (const [name, fn] of [['cpu', cpu], ['startup', startup], ['soak', soak]]) {
  if (!only.has(name)) continue;
  try {
    await fn();
  } catch (e) {
    console.log(`${name}: FAILED (${e.message})`);
    process.exitCode = 1;
  }
}
process.exit();
