import { describe, expect, it } from 'vitest';
import { invoke, listen, mainWindow, shellFetch, getVersion } from '../src/shell';
import { removeBridge } from '../src/shell/fake';
import { base64ToBytes } from '../src/shell/bytes';
import { deferred } from './helpers';

describe('bridge', () => {
  it('without a bridge, invoking rejects with a TypeError', async () => {
    removeBridge();
    await expect(invoke('get_agent_id')).rejects.toBeInstanceOf(TypeError);
  });

  it("passes the command's error string through unchanged", async () => {
    fake.on('terminate_process', () => {
      throw 'invalid pid';
    });
    await expect(invoke('terminate_process', { pid: 0 })).rejects.toBe('invalid pid');
  });

  it('delivers native events to listeners until they unlisten', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen('system://idle-check', (p) => seen.push(p));
    fake.emit('system://idle-check', { idleSeconds: 5, hookState: 'healthy' });
    fake.emit('system://locked', null);
    unlisten();
    fake.emit('system://idle-check', { idleSeconds: 6 });
    expect(seen).toEqual([{ idleSeconds: 5, hookState: 'healthy' }]);
  });

  it('names the window operations as the shell does', async () => {
    await mainWindow.setSize(340, 64);
    await mainWindow.setPosition(10, 20);
    await mainWindow.setAlwaysOnTop(true);
    await mainWindow.setTitle('Qorva HR v1.0.26');
    expect(await getVersion()).toBe('1.0.26');
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['shell|window_set_size', { width: 340, height: 64 }],
      ['shell|window_set_position', { x: 10, y: 20 }],
      ['shell|window_set_always_on_top', { value: true }],
      ['shell|window_set_title', { title: 'Qorva HR v1.0.26' }],
      ['shell|app_version', {}],
    ]);
  });

  it('turns on close interception while a close handler listens', async () => {
    let asked = 0;
    const off = await mainWindow.onCloseRequested(() => asked++);
    fake.emit('shell://close-requested', null);
    off();
    expect(asked).toBe(1);
    expect(fake.callsOf('shell|window_intercept_close')).toEqual([{ enabled: true }, { enabled: false }]);
  });
});

describe('shell HTTP client', () => {
  it('builds a Response-like reply whose body streams piece by piece', async () => {
    fake.http(() => ({ status: 201, headers: [['X-Thing', 'a'], ['Content-Type', 'text/plain']], chunks: ['hel', 'lo ', 'world'] }));
    const r = await shellFetch('http://127.0.0.1:3005/api/v1/x', { method: 'post', headers: { A: '1' }, body: 'hi' });
    expect([r.status, r.ok, r.statusText, r.url]).toEqual([201, true, 'Created', 'http://127.0.0.1:3005/api/v1/x']);
    expect(r.headers.get('x-thing')).toBe('a');
    expect(await r.text()).toBe('hello world');
    expect(fake.callsOf('shell|http_read')).toHaveLength(4);
    const sent = fake.requests[0];
    expect([sent.method, sent.headers, sent.body]).toEqual(['POST', [['A', '1']], { text: 'hi' }]);
    expect(fake.openReplies()).toBe(0);
  });

  it('clone gives a second, independent reading of the body', async () => {
    fake.http(() => ({ status: 403, body: { code: 'IP_BLOCKED' } }));
    const r = await shellFetch('http://h/x');
    const copy = r.clone();
    expect(await copy.json()).toEqual({ code: 'IP_BLOCKED' });
    expect(await r.text()).toBe('{"code":"IP_BLOCKED"}');
    expect(r.bodyUsed).toBe(true);
  });

  it('rejects with the transport text when the exchange fails', async () => {
    fake.http(() => {
      throw 'Could not connect to server';
    });
    await expect(shellFetch('http://h/x')).rejects.toThrow('Could not connect to server');
  });

  it('refuses an address off the allow-list with the shell text', async () => {
    fake.on('shell|http_fetch', (a) => {
      throw `url not allowed on the configured scope: ${String(a.url)}`;
    });
    await expect(shellFetch('https://elsewhere.test/')).rejects.toThrow('url not allowed on the configured scope: https://elsewhere.test/');
  });

  it('a body that fails midway errors the stream with the transport text', async () => {
    fake.http(() => ({ chunks: ['part'], failAfterChunks: 'connection reset' }));
    const r = await shellFetch('http://h/x');
    await expect(r.text()).rejects.toThrow('connection reset');
  });

  it('an abort while the body streams cancels the exchange', async () => {
    fake.http(() => ({ chunks: ['a', 'b', 'c'] }));
    const ctl = new AbortController();
    const r = await shellFetch('http://h/x', { signal: ctl.signal });
    const reader = r.body!.getReader();
    await reader.read();
    ctl.abort();
    await expect(reader.read()).rejects.toMatchObject({ name: 'AbortError' });
    expect(fake.callsOf('shell|http_cancel')).toEqual([{ rid: 1 }]);
  });

  it('an abort before the head arrives rejects at once and drops the late exchange', async () => {
    const head = deferred();
    fake.http(async () => {
      await head.promise;
      return { body: 'late' };
    });
    const ctl = new AbortController();
    const pending = shellFetch('http://h/x', { signal: ctl.signal });
    while (fake.requests.length === 0) await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    head.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.callsOf('shell|http_cancel')).toEqual([{ rid: 1 }]);
  });

  it('an abort while the body is being prepared sends nothing', async () => {
    const ctl = new AbortController();
    const pending = shellFetch('http://h/x', { method: 'PUT', body: new Blob(['x']), signal: ctl.signal });
    ctl.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(fake.requests).toHaveLength(0);
  });

  it('an already aborted signal sends nothing', async () => {
    const ctl = new AbortController();
    ctl.abort();
    await expect(shellFetch('http://h/x', { signal: ctl.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(fake.requests).toHaveLength(0);
  });

  it.each([
    ['bytes', () => new Uint8Array([0, 1, 254, 255]), null],
    ['an ArrayBuffer', () => new Uint8Array([9, 8, 7]).buffer, null],
    ['a Blob', () => new Blob([new Uint8Array([1, 2, 3])], { type: 'image/jpeg' }), 'image/jpeg'],
  ])('sends %s whole as Base64', async (_name, make, type) => {
    fake.http(() => ({ status: 200 }));
    const body = make();
    await shellFetch('http://h/x', { method: 'PUT', body: body as never, headers: [['Content-Type', 'application/octet-stream']] });
    const req = fake.requests[0];
    expect('base64' in req.body!).toBe(true);
    const expected = body instanceof Blob ? new Uint8Array([1, 2, 3]) : new Uint8Array(body as ArrayBuffer);
    expect(Array.from(base64ToBytes((req.body as { base64: string }).base64))).toEqual(Array.from(expected));
    expect(req.header('content-type')).toBe(type ?? 'application/octet-stream');
  });
});
