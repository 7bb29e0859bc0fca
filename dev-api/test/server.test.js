import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { request } from '../test-support/harness.js';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));

function start(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const firstLine = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  return { child, firstLine };
}

test('the command line starts the seeded workspace on the port asked for', async () => {
  const { child, firstLine } = start(['--port', '0', '--quiet', '--access-ttl', '120'], { HOST: '127.0.0.1' });
  try {
    const line = await firstLine;
    const m = /^dev-api listening on (http:\/\/127\.0\.0\.1:(\d+))$/.exec(line);
    assert.ok(m, line);
    const base = m[1];
    const r = await request(base, 'POST', '/api/v1/auth/login', { headers: { 'x-tenant-id': 'demo' }, body: { identifier: 'demo@qorva.test', password: 'demo1234' } });
    assert.equal(r.status, 200);
    assert.equal(r.body.data.expiresIn, 120);
    const state = await request(base, 'GET', '/__dev/state');
    assert.equal(state.body.config.accessTokenTtlSeconds, 120);
  } finally {
    const exited = new Promise((resolve) => child.on('exit', resolve));
    child.kill('SIGTERM');
    assert.equal(await exited, 0);
  }
});

test('a wrong option prints the usage and exits with 2', async () => {
  const child = spawn(process.execPath, [SERVER, '--bogus'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 2);
  assert.match(err, /usage: node dev-api\/server\.js/);
});
