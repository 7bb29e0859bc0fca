// Figures of the built web interface: the gzip size of what the native build embeds, and the
// time from navigation start to the first render (React's first content in #root) and to the
// first contentful paint, over fresh loads in Chromium with the stand-in shell (a new profile each
// time), and over reloads in one running browser.
//   node e2e/measure.mjs [loads]     (after `npm run build`)
import { readdir, readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { FakeShell, freshUserDataDir, openApp, removeDir, startStaticServer, UI_DIR } from './harness.mjs';

const loads = Number(process.argv[2] ?? 15);

async function files(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...(await files(p)));
    else out.push(p);
  }
  return out;
}

const dist = path.join(UI_DIR, 'dist');
let raw = 0;
let gz = 0;
for (const f of await files(dist)) {
  const bytes = await readFile(f);
  raw += (await stat(f)).size;
  const z = gzipSync(bytes, { level: 9 }).length;
  gz += z;
  console.log(`${path.relative(dist, f).padEnd(34)} ${String(bytes.length).padStart(8)} B  gzip ${String(z).padStart(7)} B`);
}
console.log(`${'total'.padEnd(34)} ${String(raw).padStart(8)} B  gzip ${String(gz).padStart(7)} B`);

const site = await startStaticServer();
const shell = new FakeShell('http://127.0.0.1:9'); // signed out: the page makes no API call
const firstRender = [];
const fcp = [];
for (let i = 0; i < loads; i++) {
  const dir = await freshUserDataDir();
  const app = await openApp(shell, { userDataDir: dir, pageOrigin: 'about:blank#' });
  await app.page.addInitScript(() => {
    new MutationObserver((_m, obs) => {
      const root = document.getElementById('root');
      if (root && root.firstChild) {
        window.__firstRenderMs = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await app.page.goto(`${site.origin}/`);
  await app.page.getByRole('form', { name: 'Sign in' }).waitFor();
  const t = await app.page.evaluate(() => ({
    render: window.__firstRenderMs,
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
  }));
  if (i > 0) {
    // the first load warms the disk cache of the files; it is not counted
    firstRender.push(t.render);
    fcp.push(t.fcp);
  }
  await app.close();
  await removeDir(dir);
}
// Reloads in one running browser: the page's own cost, without a cold profile and cache.
const warm = [];
{
  const dir = await freshUserDataDir();
  const app = await openApp(shell, { userDataDir: dir, pageOrigin: 'about:blank#' });
  await app.page.addInitScript(() => {
    new MutationObserver((_m, obs) => {
      const root = document.getElementById('root');
      if (root && root.firstChild) {
        window.__firstRenderMs = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  for (let i = 0; i <= loads; i++) {
    await app.page.goto(`${site.origin}/?load=${i}`);
    await app.page.getByRole('form', { name: 'Sign in' }).waitFor();
    const t = await app.page.evaluate(() => window.__firstRenderMs);
    if (i > 0) warm.push(t);
  }
  await app.close();
  await removeDir(dir);
}
await site.stop();

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
};
const fmt = (a) => `median ${median(a).toFixed(1)} ms, min ${Math.min(...a).toFixed(1)}, max ${Math.max(...a).toFixed(1)} (${a.length} loads)`;
console.log(`first render (sign-in screen in #root): ${fmt(firstRender)}`);
console.log(`first contentful paint:                 ${fmt(fcp)}`);
console.log(`first render, reload in a running browser: ${fmt(warm)}`);
