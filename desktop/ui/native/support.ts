// Both holders of the tokens together: the real web client and stores in the test page, the real
// native side (its command table, attendance state and REST client, built as
// desktop_guard_standin) in a child process, and the development API between them. The page's
// HTTP goes to the development API; its calls of the native side's commands go to the child.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { API_URL } from '../src/api/config';
import type { FakeHttpReply, FakeHttpRequest } from '../src/shell/fake';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const API_ORIGIN = new URL(API_URL).origin;

function send(method: string, url: string, headers: [string, string][], body: string | null) {
  return new Promise<{ status: number; headers: Record<string, string>; text: string }>((resolve, reject) => {
    const req = http.request(url, { method, headers: Object.fromEntries(headers.map(([k, v]) => [k.toLowerCase(), v])) }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        const out: Record<string, string> = {};
        for (const [k, v] of Object.entries(res.headers)) if (typeof v === 'string') out[k] = v;
        resolve({ status: res.statusCode ?? 0, headers: out, text });
      });
    });
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

/** The development API on the port of the page's API base. */
export async function startDevApi() {
  const port = new URL(API_URL).port;
  const child = spawn(process.execPath, [path.join(REPO, 'dev-api/server.js'), '--host', '127.0.0.1', '--port', port, '--quiet'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  await new Promise<void>((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('dev-api listening on')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`dev-api exited (${code})`)));
  });
  const control = async (method: string, p: string, body?: unknown) => {
    const r = await send(method, `${API_ORIGIN}/__dev${p}`, [['content-type', 'application/json']],
      body === undefined ? null : JSON.stringify(body));
    return r.text ? JSON.parse(r.text) : null;
  };
  return { control, stop: () => child.kill('SIGTERM') };
}

/** The page's HTTP, carried to the development API. */
export async function toDevApi(req: FakeHttpRequest): Promise<FakeHttpReply> {
  const r = await send(req.method, req.url, req.headers, req.bodyText());
  return { status: r.status, headers: r.headers, body: r.text };
}

/** The native side in a child process. */
export function startNative() {
  const exe = process.env.QV_GUARD_STANDIN;
  if (!exe) throw new Error('QV_GUARD_STANDIN names no desktop_guard_standin');
  const dir = mkdtempSync(path.join(tmpdir(), 'qv-guard-standin-'));
  const child: ChildProcessWithoutNullStreams = spawn(exe, [dir], { stdio: ['pipe', 'pipe', 'pipe'] });
  const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let next = 1;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line) as { id: number; ok: boolean; value?: unknown; error?: string };
    const w = waiting.get(m.id);
    waiting.delete(m.id);
    if (m.ok) w?.resolve(m.value ?? null);
    else w?.reject(m.error);
  });
  const call = (message: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ id, ...message })}\n`);
    });
  return {
    invoke: (cmd: string, args: Record<string, unknown>) => call({ invoke: cmd, args }),
    keepAlive: () => call({ guard: 'keep_alive' }),
    context: () => call({ guard: 'context' }) as Promise<{ accessToken: string; refreshToken: string }>,
    stop: () => {
      child.stdin.end();
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export type Native = ReturnType<typeof startNative>;
export type DevApi = Awaited<ReturnType<typeof startDevApi>>;
