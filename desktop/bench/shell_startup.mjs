// Start-up benchmark of qorva-desktop: time from process start to the page's first contentful
// paint over several cold starts (each with fresh data, cache and runtime folders), and the
// resident memory of the program and its web processes once the page has painted.
//   node desktop/bench/shell_startup.mjs [build/linux/desktop/qorva-desktop] [runs]
// Needs DISPLAY (an Xvfb display is fine) and WebKitWebDriver, which launches the program with
// --automation; the process start is read from /proc, so the driver's own time is not counted.
import fs from 'node:fs';
import os from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';

const exe = path.resolve(process.argv[2] || 'build/linux/desktop/qorva-desktop');
const runs = Number(process.argv[3] || 7);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const clockTick = 100; // USER_HZ on Linux
const bootTimeMs = Number(/btime (\d+)/.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]) * 1000;
function procStat(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return { ppid: Number(f[1]), startMs: bootTimeMs + (Number(f[19]) * 1000) / clockTick };
}
function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}
function comm(pid) {
  return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
}
function descendants(root) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number);
  const parent = new Map();
  for (const p of all) {
    try {
      parent.set(p, procStat(p).ppid);
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const [c, pp] of parent) if (pp === p) (out.push(c), walk(c));
  };
  walk(root);
  return out;
}
const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });

async function oneRun() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorva-bench-'));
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
    if (!r.ok) throw new Error(JSON.stringify(j.value));
    return j.value;
  };
  try {
    for (let i = 0; i < 100; i++) {
      if (await fetch(`${base}/status`).then((r) => r.ok, () => false)) break;
      await sleep(50);
    }
    const { sessionId } = await wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: exe, args: ['--automation'] } } },
    });
    const exec = (script) => wd('POST', `/session/${sessionId}/execute/sync`, { script, args: [] });
    let paint = null;
    for (let i = 0; i < 300 && !paint; i++) {
      paint = await exec(`const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');
        return e ? performance.timeOrigin + e.startTime : null;`).catch(() => null);
      if (!paint) await sleep(50);
    }
    const pid = descendants(driver.pid).find((p) => {
      try {
        return fs.readlinkSync(`/proc/${p}/exe`) === exe;
      } catch {
        return false;
      }
    });
    await sleep(2000); // let the page settle before reading memory
    const memory = [pid, ...descendants(pid)].map((p) => ({ name: comm(p), rss: rssKiB(p) }));
    const result = { firstPaintMs: paint ? paint - procStat(pid).startMs : null, memory };
    await wd('DELETE', `/session/${sessionId}`).catch(() => {});
    try {
      process.kill(pid);
    } catch {}
    return result;
  } finally {
    driver.kill();
    await sleep(300);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const results = [];
for (let i = 0; i < runs; i++) {
  const r = await oneRun();
  results.push(r);
  console.log(`run ${i + 1}: first paint ${r.firstPaintMs?.toFixed(0)} ms; ${r.memory.map((m) => `${m.name} ${(m.rss / 1024).toFixed(1)} MiB`).join(', ')}`);
}
const paints = results.map((r) => r.firstPaintMs).filter((v) => v !== null).sort((a, b) => a - b);
const median = (xs) => (xs.length ? xs[Math.floor(xs.length / 2)] : NaN);
const byName = {};
for (const r of results) for (const m of r.memory) (byName[m.name] ??= []).push(m.rss);
console.log(`first paint after process start: median ${median(paints).toFixed(0)} ms (min ${paints[0]?.toFixed(0)}, max ${paints.at(-1)?.toFixed(0)}, ${paints.length} runs)`);
let total = 0;
for (const [name, xs] of Object.entries(byName)) {
  const m = median(xs.sort((a, b) => a - b));
  total += m;
  console.log(`resident memory ${name}: median ${(m / 1024).toFixed(1)} MiB`);
}
console.log(`resident memory, program and web processes together: ${(total / 1024).toFixed(1)} MiB`);
