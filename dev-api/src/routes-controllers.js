// The service's server-sent event stream and the desktop update check, with their control
// endpoints (/__dev/events, /__dev/update-check).

// Per state (a reset starts afresh): the open event streams and the update check's answer.
const extras = new WeakMap();

function extrasOf(state) {
  let x = extras.get(state);
  if (!x) {
    x = { streams: new Set(), update: { forceUpdate: false, latestVersion: null, notes: null, downloadUrl: null } };
    extras.set(state, x);
  }
  return x;
}

function eventStream({ state, account }) {
  return {
    status: 200,
    stream(res, headers) {
      res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      res.write(': connected\n\n');
      const streams = extrasOf(state).streams;
      const entry = { res, tenant: account.tenant, userId: account.id };
      streams.add(entry);
      res.on('close', () => streams.delete(entry));
    },
  };
}

function checkUpdate({ state }) {
  const u = extrasOf(state).update;
  return {
    status: 200,
    body: { force_update: u.forceUpdate === true, latest_version: u.latestVersion, notes: u.notes, download_url: u.downloadUrl },
  };
}

export const controllerRoutes = [
  { method: 'GET', path: '/sse/events', auth: true, handler: eventStream },
  { method: 'GET', path: '/tamsel-app/check-update', auth: false, handler: checkUpdate },
  { method: 'GET', path: '/desktop-app/check-update', auth: false, handler: checkUpdate },
];

const UPDATE_KEYS = {
  forceUpdate: (v) => typeof v === 'boolean',
  latestVersion: (v) => v === null || typeof v === 'string',
  notes: (v) => v === null || typeof v === 'string',
  downloadUrl: (v) => v === null || typeof v === 'string',
};

const EVENT_NAME = /^[A-Za-z0-9_.-]+$/;

// A /__dev request this module answers → { status, body }, or null for any other.
export function controllerControl(api, method, path, body) {
  const x = extrasOf(api.state());
  if (path === '/__dev/events' && method === 'GET') return { status: 200, body: { streams: x.streams.size } };
  if (path === '/__dev/events' && method === 'POST') {
    const event = body?.event;
    if (typeof event !== 'string' || !EVENT_NAME.test(event)) return { status: 400, body: { error: 'event must be a name of letters, digits, "_", "-" or "."' } };
    const tenant = body.tenant ?? null;
    const text = `event: ${event}\ndata: ${JSON.stringify(body.data ?? {})}\n\n`;
    let delivered = 0;
    for (const s of x.streams) {
      if (tenant !== null && s.tenant !== tenant) continue;
      s.res.write(text);
      delivered += 1;
    }
    return { status: 200, body: { delivered } };
  }
  if (path === '/__dev/events/close' && method === 'POST') {
    const closed = x.streams.size;
    for (const s of [...x.streams]) s.res.end();
    x.streams.clear();
    return { status: 200, body: { closed } };
  }
  if (path === '/__dev/update-check' && method === 'POST') {
    for (const [k, v] of Object.entries(body ?? {})) {
      if (!UPDATE_KEYS[k] || !UPDATE_KEYS[k](v)) return { status: 400, body: { error: `bad update-check key ${k}` } };
    }
    Object.assign(x.update, body ?? {});
    return { status: 200, body: { ...x.update } };
  }
  return null;
}
