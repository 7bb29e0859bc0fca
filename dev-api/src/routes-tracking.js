// Desktop tracking: the workspace's tracking configuration, screenshots (presigned upload to a
// storage stand-in served here, confirmation, and the direct Base64 post), application usage,
// activity samples and blocked-application reports. What arrives is checked and kept in memory;
// the request log (GET /__dev/requests) shows it as sent.
import { randomBytes } from 'node:crypto';
import { ApiError, ok, validationError } from './http.js';

const trackingData = new WeakMap();

export function trackingOf(state, tenant) {
  let perState = trackingData.get(state);
  if (!perState) trackingData.set(state, (perState = new Map()));
  if (!perState.has(tenant)) {
    perState.set(tenant, { uploads: new Map(), screenshots: [], appUsage: [], samples: [], violations: [] });
  }
  return perState.get(tenant);
}

// The demo workspace tracks nothing; tests switch the reply with a fault rule carrying a `body`.
const DEFAULT_CONFIG = {
  clockInEnabled: true,
  screenshot: { enabled: false, intervalSeconds: 300 },
  appUsage: { enabled: false },
  idleIntegrity: { enabled: false },
  blockedApps: [],
  blockedDomains: [],
};

const STORAGE_PATH = '/__storage/screenshots/';
const MAX_PRESIGN = 10;
const isText = (v) => typeof v === 'string' && v !== '';
const isIso = (v) => typeof v === 'string' && !Number.isNaN(Date.parse(v));

function listBody(body, field, check) {
  const items = body?.[field];
  if (!Array.isArray(items) || items.length === 0) throw validationError([{ field, message: `${field} must be a non-empty list` }]);
  const bad = items.findIndex((x) => !check(x));
  if (bad >= 0) throw validationError([{ field: `${field}[${bad}]`, message: 'Invalid entry' }]);
  return items;
}

function presign({ state, account, body, headers }) {
  const count = body?.count ?? 1;
  if (!Number.isInteger(count) || count < 1 || count > MAX_PRESIGN) throw validationError([{ field: 'count', message: `count must be 1 to ${MAX_PRESIGN}` }]);
  const data = trackingOf(state, account.tenant);
  const origin = `http://${headers.host}`;
  const uploads = Array.from({ length: count }, () => {
    const token = randomBytes(12).toString('hex');
    const key = `${account.tenant}/${account.id}/${token}.jpg`;
    data.uploads.set(token, { key, tenant: account.tenant, userId: account.id, bytes: null, contentType: null, confirmed: false });
    return { mode: 's3', uploadUrl: `${origin}/api/v1${STORAGE_PATH}${token}`, key };
  });
  return ok({ uploads });
}

// The storage host's PUT: no service headers; the address alone authorises the upload.
function storagePut({ state, params, raw, headers }) {
  for (const data of trackingData.get(state)?.values() ?? []) {
    const u = data.uploads.get(params.token);
    if (!u) continue;
    if (u.bytes !== null) throw new ApiError(409, 'ALREADY_UPLOADED', 'This address was used already');
    u.bytes = raw.length;
    u.contentType = headers['content-type'] ?? null;
    return { status: 200, body: undefined };
  }
  throw new ApiError(403, 'INVALID_UPLOAD_URL', 'Unknown or expired upload address');
}

function confirm({ state, account, body }) {
  const data = trackingOf(state, account.tenant);
  const items = listBody(body, 'screenshots', (x) => isText(x?.key) && isIso(x?.capturedAt));
  const byKey = new Map([...data.uploads.values()].map((u) => [u.key, u]));
  const unknown = items.filter((x) => {
    const u = byKey.get(x.key);
    return !u || u.userId !== account.id || u.bytes === null;
  });
  if (unknown.length > 0) throw new ApiError(422, 'UNKNOWN_UPLOAD', 'Some screenshots were never uploaded', { keys: unknown.map((x) => x.key) });
  for (const x of items) {
    const u = byKey.get(x.key);
    if (u.confirmed) continue;
    u.confirmed = true;
    data.screenshots.push({ userId: account.id, key: x.key, capturedAt: x.capturedAt, activeApp: x.activeApp ?? null, activeWindowTitle: x.activeWindowTitle ?? null, bytes: u.bytes, via: 'presign' });
  }
  return ok({ confirmed: items.length });
}

function directScreenshot({ state, account, body }) {
  if (!isIso(body?.capturedAt)) throw validationError([{ field: 'capturedAt', message: 'capturedAt must be a date-time' }]);
  if (!isText(body?.imageBase64) || !/^[A-Za-z0-9+/]+={0,2}$/.test(body.imageBase64)) {
    throw validationError([{ field: 'imageBase64', message: 'imageBase64 must be standard Base64' }]);
  }
  const data = trackingOf(state, account.tenant);
  const bytes = Buffer.from(body.imageBase64, 'base64').length;
  data.screenshots.push({ userId: account.id, key: null, capturedAt: body.capturedAt, activeApp: body.activeApp ?? null, activeWindowTitle: body.activeWindowTitle ?? null, bytes, via: 'direct' });
  return ok({ stored: true }, {}, 201);
}

const segmentOk = (s) => isText(s?.appName) && typeof s.windowTitle === 'string' && isIso(s.startedAt) && isIso(s.endedAt) && Number.isInteger(s.durationSeconds) && s.durationSeconds >= 1;
const sampleOk = (s) => isIso(s?.sampledAt) && typeof s.appearedActive === 'boolean' && typeof s.screenChanged === 'boolean' && typeof s.windowChanged === 'boolean';

const a = (h) => ({ auth: true, ...h });

// The agent sends a batch again when the answer to its first send was lost: an entry is known by
// what only it has for its employee — a segment by its application and start (one window is in
// front at a time), a sample by its time — and a known one is not kept twice.
const iso = (v) => new Date(v).toISOString();
const segmentKey = (s) => `${s.appName}\u0001${iso(s.startedAt)}`;
const sampleKey = (s) => iso(s.sampledAt);

// A POST of a list under `field`, each entry checked and kept under `kept` with the caller's id,
// once per `keyOf` and caller. `accepted`: the entries of the batch; `recorded`: those new here.
const batchRoute = (path, field, check, kept, keyOf) =>
  a({
    method: 'POST',
    path,
    handler: ({ state, account, body }) => {
      const items = listBody(body, field, check);
      const list = trackingOf(state, account.tenant)[kept];
      const known = new Set(list.map((x) => `${x.userId}\u0001${keyOf(x)}`));
      let recorded = 0;
      for (const x of items) {
        const key = `${account.id}\u0001${keyOf(x)}`;
        if (known.has(key)) continue;
        known.add(key);
        list.push({ userId: account.id, ...x });
        recorded += 1;
      }
      return ok({ accepted: items.length, recorded });
    },
  });

export const trackingRoutes = [
  a({ method: 'GET', path: '/desktop-tracking/me/config', handler: () => ok(structuredClone(DEFAULT_CONFIG)) }),
  a({ method: 'POST', path: '/desktop-tracking/me/screenshots/presign', handler: presign }),
  a({ method: 'POST', path: '/desktop-tracking/me/screenshots/confirm', handler: confirm }),
  a({ method: 'POST', path: '/desktop-tracking/me/screenshots', handler: directScreenshot }),
  { method: 'PUT', path: /^\/__storage\/screenshots\/([0-9a-f]+)$/, params: ['token'], auth: false, raw: true, handler: storagePut },
  batchRoute('/desktop-tracking/me/app-usage', 'segments', segmentOk, 'appUsage', segmentKey),
  batchRoute('/desktop-tracking/me/activity-samples', 'samples', sampleOk, 'samples', sampleKey),
  a({
    method: 'POST', path: '/desktop-tracking/me/violations',
    handler: ({ state, account, body }) => {
      if (body?.blockType !== 'app' || !isText(body.matchedValue) || !['warned', 'blocked'].includes(body.actionTaken) || !isIso(body.occurredAt)) {
        throw validationError([{ field: 'body', message: 'blockType "app", matchedValue, actionTaken "warned" or "blocked" and occurredAt are required' }]);
      }
      trackingOf(state, account.tenant).violations.push({ userId: account.id, ...body });
      return ok({ recorded: true }, {}, 201);
    },
  }),
];
