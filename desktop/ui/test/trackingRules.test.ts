import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  hammingHex,
  isBrowserApp,
  matchBlockedApp,
  normaliseDomains,
  flushPendingScreenshots,
  loadPendingScreenshots,
  uploadScreenshotViaPresign,
} from '../src/tracking/helpers';
import {
  useDesktopConfigStore,
  useIdleIntegrityStore,
  parseDesktopConfig,
  defaultDesktopConfig,
  resetDesktopConfigModuleState,
} from '../src/stores/desktopConfig';
import { useAppGateStore } from '../src/stores/gates';
import { useAuthStore } from '../src/stores/auth';
import type { FakeHttpRequest } from '../src/shell/fake';
import { apiPath, fail, flush, ok, serve, signedIn } from './helpers';

beforeEach(() => {
  resetDesktopConfigModuleState();
  useDesktopConfigStore.setState({ config: defaultDesktopConfig(), loaded: false });
  signedIn();
});

describe('blocked application matching', () => {
  it.each([
    ['entry with .exe, name without it', 'Telegram', ['telegram.exe'], undefined, 'telegram.exe'],
    ['entry equal to the last path component', 'Something', ['Steam.exe'], 'C:\\Program Files\\Steam\\steam.exe', 'Steam.exe'],
    ['forward-slash path', 'x', ['discord'], '/opt/Discord/Discord', 'discord'],
    ['short entry contained in the name', 'Teamviewer', ['tea'], undefined, 'tea'],
    ['blank entries skipped, first match wins', 'Slack', ['  ', 'slack', 'sla'], undefined, 'slack'],
    ['no match', 'Code', ['steam'], '/usr/bin/code', null],
    ['empty name and no path', '', ['x'], undefined, null],
  ])('%s', (_n, name, list, path, expected) => {
    expect(matchBlockedApp(name, list, path)).toBe(expected);
  });
});

describe('domain normalisation', () => {
  it('folds scheme, www., port and path into one bare domain and drops names without a dot or with blanks', () => {
    expect(
      normaliseDomains(['https://www.Example.com/path?q=1', 'example.com:8080', 'EXAMPLE.COM', 'localhost', 'bad domain.com', '', 'b.org']),
    ).toEqual(['b.org', 'example.com']);
  });
});

describe('fingerprints and browsers', () => {
  it.each([
    ['0000000000000000', '0000000000000000', 0],
    ['0000000000000000', 'ffffffffffffffff', 64],
    ['000000000000000f', '0000000000000001', 3],
    ['ABCDEF0123456789', 'abcdef0123456789', 0],
    ['000000000000000', '0000000000000000', null],
    ['000000000000000g', '0000000000000000', null],
    [null, '0000000000000000', null],
  ])('hammingHex(%s, %s) = %s', (a, b, n) => {
    expect(hammingHex(a, b)).toBe(n);
  });

  it('recognises browsers by name', () => {
    expect(['Google Chrome', 'msedge.exe', 'Arc', 'notepad'].map(isBrowserApp)).toEqual([true, true, true, false]);
  });
});

describe('configuration', () => {
  it('reads the server fields with their defaults', () => {
    expect(
      parseDesktopConfig({
        clockInEnabled: false,
        screenshot: { enabled: true, intervalSeconds: 0 },
        appUsage: { enabled: 'yes' },
        blockedApps: [' Steam ', '', 3],
        blockedDomains: [' Example.COM ', ' '],
      }),
    ).toEqual({
      clockInEnabled: false,
      screenshot: { enabled: true, intervalSeconds: 300 },
      appUsage: { enabled: false },
      idleIntegrity: { enabled: false },
      blockedApps: ['Steam'],
      blockedDomains: ['example.com'],
    });
    expect(parseDesktopConfig(undefined)).toEqual(defaultDesktopConfig());
  });

  it.each([
    ['as absent', undefined, 300],
    ['as zero', 0, 300],
    ['as negative', -60, 300],
    ['as a word', 'often', 300],
    ['as blank text', ' ', 300],
    ['as a flag', true, 300],
    ['as null', null, 300],
    ['as numeric text', '600', 600],
    ['as a number', 45, 45],
    ['beyond the timer\'s range, kept as configured', 2_592_000, 2_592_000],
  ])('a screenshot interval given %s', (_n, value, expected) => {
    expect(parseDesktopConfig({ screenshot: { intervalSeconds: value } }).screenshot.intervalSeconds).toBe(expected);
  });

  it('a read clears the wrong-application gate; a failed read keeps the last good configuration', async () => {
    useAppGateStore.getState().setBlocked({ message: "wrong app" });
    expect(useAppGateStore.getState().blocked).toBe(true);
    fake.http(serve({ 'GET /desktop-tracking/me/config': ok({ screenshot: { enabled: true, intervalSeconds: 60 } }) }));
    await useDesktopConfigStore.getState().fetchConfig();
    expect(useAppGateStore.getState().blocked).toBe(false);
    expect(useDesktopConfigStore.getState().config.screenshot).toEqual({ enabled: true, intervalSeconds: 60 });

    fake.http(serve({ 'GET /desktop-tracking/me/config': fail(400, 'BAD', 'no') }));
    await useDesktopConfigStore.getState().fetchConfig();
    expect(useDesktopConfigStore.getState()).toMatchObject({ loaded: true, config: { screenshot: { enabled: true } } });
  });

  it('retries server errors with a doubling delay, not client errors, and not after sign-out', async () => {
    vi.useFakeTimers();
    let reads = 0;
    let reply = fail(503, 'DOWN', 'down');
    fake.http(serve({ 'GET /desktop-tracking/me/config': () => ((reads += 1), reply) }));
    const fetchConfig = () => useDesktopConfigStore.getState().fetchConfig();
    await fetchConfig();
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads).toBe(3);

    reply = fail(404, 'NOT_FOUND', 'gone');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(reads).toBe(4);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(reads).toBe(4);

    reply = fail(500, 'DOWN', 'down');
    await fetchConfig();
    localStorage.removeItem('access_token');
    await vi.advanceTimersByTimeAsync(300_000);
    expect(reads).toBe(5);
  });

  it('drops a read that straddles a reset', async () => {
    let release!: () => void;
    fake.http(serve({
      'GET /desktop-tracking/me/config': () =>
        new Promise((r) => (release = () => r(ok({ appUsage: { enabled: true } })))),
    }));
    const read = useDesktopConfigStore.getState().fetchConfig();
    await flush();
    useDesktopConfigStore.getState().resetConfig();
    release();
    await read;
    expect(useDesktopConfigStore.getState()).toMatchObject({ loaded: false, config: { appUsage: { enabled: false } } });
  });
});

describe('integrity verdict', () => {
  it('keeps the earliest start, and a snooze clears the verdict', () => {
    const s = () => useIdleIntegrityStore.getState();
    s().clearSuspected();
    s().setSuspected('frozen-screen', 2000);
    s().setSuspected('periodic-input', 1000);
    s().setSuspected('periodic-input', 3000);
    expect(s()).toMatchObject({ syntheticSuspected: true, reason: 'periodic-input', frozenSinceMs: 1000 });
    s().snooze(9000);
    expect(s()).toMatchObject({ syntheticSuspected: false, reason: null, frozenSinceMs: null, snoozeUntilMs: 9000 });
    s().clearSuspected();
    expect(s().snoozeUntilMs).toBe(9000);
  });
});

describe('screenshot upload and confirmation', () => {
  const meta = { capturedAt: '2025-03-04T09:00:00.000Z', activeApp: 'Code', activeWindowTitle: null };
  const presign = (entry: Record<string, unknown>) => ok({ uploads: [entry] });

  it.each([
    ['no entry', ok({ uploads: [] }), 200],
    ['a mode other than s3', presign({ mode: 'direct', uploadUrl: 'https://store.test/a', key: 'k' }), 200],
    ['no upload address', presign({ mode: 's3', key: 'k' }), 200],
    ['a refused PUT', presign({ mode: 's3', uploadUrl: 'https://store.test/a', key: 'k' }), 403],
  ])('gives up on %s', async (_n, reply, putStatus) => {
    fake.http(async (req) => {
      if (req.url.startsWith('https://store.test/')) return { status: putStatus };
      return serve({ 'POST /desktop-tracking/me/screenshots/presign': reply })(req);
    });
    expect(await uploadScreenshotViaPresign('AAEC', meta)).toBe(false);
    expect(loadPendingScreenshots()).toEqual([]);
  });

  it('PUTs the decoded bytes as JPEG and queues the key for confirmation', async () => {
    fake.http(async (req) => {
      if (req.url.startsWith('https://store.test/')) return { status: 200 };
      return serve({ 'POST /desktop-tracking/me/screenshots/presign': presign({ mode: 's3', uploadUrl: 'https://store.test/a', key: 'k1' }) })(req);
    });
    expect(await uploadScreenshotViaPresign('AAEC', meta)).toBe(true);
    const put = fake.requests.find((r) => r.method === 'PUT')!;
    expect([...put.bodyBytes()!]).toEqual([0, 1, 2]);
    expect(put.header('content-type')).toBe('image/jpeg');
    expect(put.header('authorization')).toBeUndefined();
    expect(loadPendingScreenshots()).toEqual([{ key: 'k1', ...meta }]);
  });

  function pending(n: number) {
    localStorage.setItem(
      'pending_screenshot_confirms',
      JSON.stringify(Array.from({ length: n }, (_, i) => ({ key: `k${i}`, capturedAt: meta.capturedAt, activeApp: null, activeWindowTitle: null }))),
    );
  }

  it('keeps the newest 200 waiting confirmations when an upload joins a full list', async () => {
    pending(200);
    fake.http(async (req) => {
      if (req.url.startsWith('https://store.test/')) return { status: 200 };
      return serve({ 'POST /desktop-tracking/me/screenshots/presign': presign({ mode: 's3', uploadUrl: 'https://store.test/a', key: 'k200' }) })(req);
    });
    expect(await uploadScreenshotViaPresign('AAEC', meta)).toBe(true);
    const keys = loadPendingScreenshots().map((p) => p.key);
    expect(keys).toHaveLength(200);
    expect([keys[0], keys.at(-1)]).toEqual(['k1', 'k200']);
  });

  it.each([
    ['accepted', ok({}), 0, 2],
    ['refused with 422 (dropped, next batch goes on)', fail(422, 'INVALID', 'bad'), 0, 2],
    ['refused with 503 (kept, flush stops)', fail(503, 'DOWN', 'down'), 150, 1],
    ['refused with 429 (kept)', fail(429, 'SLOW', 'slow'), 150, 1],
    ['refused with 401 (kept for the next session)', fail(401, 'UNAUTHORIZED', 'no session'), 150, 1],
  ])('a batch %s', async (_n, reply, left, batches) => {
    pending(150);
    fake.http(serve({ 'POST /desktop-tracking/me/screenshots/confirm': reply }));
    await flushPendingScreenshots();
    expect(loadPendingScreenshots()).toHaveLength(left);
    const sent = fake.requests.filter((r) => apiPath(r) === '/desktop-tracking/me/screenshots/confirm');
    expect(sent.map((r) => (r.bodyJson() as { screenshots: unknown[] }).screenshots.length)).toEqual([100, 50].slice(0, batches));
  });

  // The service refuses a whole batch for any upload it does not know, naming those in
  // `details.keys`, as the development API does.
  const refusingUnknown = (known: string[], named = true) => (req: FakeHttpRequest) => {
    const keys = (req.bodyJson() as { screenshots: { key: string }[] }).screenshots.map((x) => x.key);
    const unknown = keys.filter((k) => !known.includes(k));
    return unknown.length > 0 ? fail(422, 'UNKNOWN_UPLOAD', 'Some screenshots were never uploaded', named ? { keys: unknown } : null) : ok({ confirmed: keys.length });
  };

  it.each([
    ['naming one key drops only it and confirms the other two', refusingUnknown(['k0', 'k2']), [['k0', 'k1', 'k2'], ['k0', 'k2']], []],
    ['naming none drops the whole batch', refusingUnknown(['k0', 'k2'], false), [['k0', 'k1', 'k2']], []],
    ['naming a key of no pending upload drops the whole batch', () => fail(422, 'UNKNOWN_UPLOAD', 'x', { keys: ['elsewhere'] }), [['k0', 'k1', 'k2']], []],
    [
      'naming one key, then failing the rest in transit, keeps the rest',
      (req: FakeHttpRequest) => (fake.requests.filter((r) => apiPath(r) === apiPath(req)).length > 1 ? fail(503, 'DOWN', 'down') : refusingUnknown(['k0', 'k2'])(req)),
      [['k0', 'k1', 'k2'], ['k0', 'k2']],
      ['k0', 'k2'],
    ],
  ])('a refusal %s', async (_n, reply, sentKeys, left) => {
    pending(3);
    fake.http(serve({ 'POST /desktop-tracking/me/screenshots/confirm': reply }));
    await flushPendingScreenshots();
    const sent = fake.requests.filter((r) => apiPath(r) === '/desktop-tracking/me/screenshots/confirm');
    expect(sent.map((r) => (r.bodyJson() as { screenshots: { key: string }[] }).screenshots.map((x) => x.key))).toEqual(sentKeys);
    expect(loadPendingScreenshots().map((p) => p.key)).toEqual(left);
  });

  it("confirms only the signed-in user's uploads, without the owner mark; another user's wait", async () => {
    signedIn({ tenant: 'demo' });
    useAuthStore.setState({ user: { id: 'u1' } });
    fake.http(async (req) => {
      if (req.url.startsWith('https://store.test/')) return { status: 200 };
      return serve({
        'POST /desktop-tracking/me/screenshots/presign': presign({ mode: 's3', uploadUrl: 'https://store.test/a', key: 'mine' }),
        'POST /desktop-tracking/me/screenshots/confirm': ok({}),
      })(req);
    });
    localStorage.setItem('pending_screenshot_confirms', JSON.stringify([
      { key: 'theirs', ...meta, owner: 'demo:u2' },
      { key: 'old', ...meta },
    ]));
    expect(await uploadScreenshotViaPresign('AAEC', meta)).toBe(true);
    expect(loadPendingScreenshots().at(-1)).toEqual({ key: 'mine', ...meta, owner: 'demo:u1' });
    await flushPendingScreenshots();
    const [confirm] = fake.requests.filter((r) => apiPath(r) === '/desktop-tracking/me/screenshots/confirm');
    expect((confirm.bodyJson() as { screenshots: unknown[] }).screenshots).toEqual([{ key: 'old', ...meta }, { key: 'mine', ...meta }]);
    expect(loadPendingScreenshots()).toEqual([{ key: 'theirs', ...meta, owner: 'demo:u2' }]);
  });
});
