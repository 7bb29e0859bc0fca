// The HTTP server: CORS, the request log, the control interface, fault rules and the routes of
// the service under /api/v1.
import http from 'node:http';
import { ApiError, errorBody, readBody, queryObject, headerPairs, corsHeaders, sendJson, sleep } from './http.js';
import { createState } from './state.js';
import { authenticate } from './tokens.js';
import { takeFault, faultReply, IP_BLOCKED_MESSAGE } from './faults.js';
import { control } from './control.js';
import { authRoutes } from './routes-auth.js';
import { attendanceRoutes, sweepStaleSessions } from './routes-attendance.js';
import { inactivityRoutes } from './routes-inactivity.js';
import { taskRoutes } from './routes-tasks.js';
import { deviceRoutes } from './routes-devices.js';
import { regularizationRoutes } from './routes-regularization.js';
import { trackingRoutes } from './routes-tracking.js';
import { controllerRoutes, controllerControl } from './routes-controllers.js';
import { releaseControl, releaseRoute } from './routes-release.js';

const API_PREFIX = '/api/v1';
const MAX_LOGGED = 5000;
// One table of routes per file: a new file of routes is imported above and listed here.
const ROUTE_TABLES = [
  authRoutes,
  attendanceRoutes,
  inactivityRoutes,
  taskRoutes,
  trackingRoutes,
  controllerRoutes,
  deviceRoutes,
  regularizationRoutes,
];
const ROUTES = ROUTE_TABLES.flat();

function findRoute(method, path) {
  for (const r of ROUTES) {
    if (r.method !== method) continue;
    if (typeof r.path === 'string') {
      if (r.path === path) return { route: r, params: {} };
    } else {
      const m = r.path.exec(path);
      if (m) return { route: r, params: Object.fromEntries(r.params.map((name, i) => [name, decodeURIComponent(m[i + 1])])) };
    }
  }
  return null;
}

function parseJson(text) {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

// One request under /api/v1 → { status, body }; errors of the handlers become error envelopes.
async function serviceReply(state, req, apiPath, query, bodyText, raw) {
  if (state.config.ipBlocked) return { status: 403, body: errorBody('IP_BLOCKED', IP_BLOCKED_MESSAGE) };
  sweepStaleSessions(state);
  const found = findRoute(req.method, apiPath);
  if (!found) return { status: 404, body: errorBody('NOT_FOUND', `Route not found: ${req.method} ${apiPath}`) };
  let body = null;
  if (bodyText.trim() !== '' && !found.route.raw) {
    const parsed = parseJson(bodyText);
    if (!parsed.ok) return { status: 400, body: errorBody('INVALID_JSON', 'Malformed JSON body') };
    body = parsed.value;
  }
  try {
    const ctx = {
      state,
      method: req.method,
      path: apiPath,
      params: found.params,
      query,
      headers: req.headers,
      body,
      raw, // the body's bytes, for routes marked `raw` (uploads)
      agentId: req.headers['x-agent-id'] || null,
      account: null,
    };
    if (found.route.auth) ctx.account = authenticate(state, req.headers);
    return await found.route.handler(ctx);
  } catch (err) {
    if (err instanceof ApiError) return { status: err.status, body: errorBody(err.code, err.message, err.details) };
    throw err;
  }
}

export function createDevApi({ baseConfig = {}, history = true, quiet = true } = {}) {
  let state = createState({ baseConfig, history });
  const api = {
    state: () => state,
    reset: ({ history: h } = {}) => {
      state = createState({ baseConfig, history: h ?? history });
      return state;
    },
  };

  async function handle(req, res) {
    const url = new URL(req.url, 'http://dev-api');
    const path = url.pathname;
    const query = queryObject(url.searchParams);
    const current = state;
    const preflight = req.method === 'OPTIONS' && !!req.headers['access-control-request-method'];
    const cors = corsHeaders(req, current.config.corsOrigins, preflight);
    let raw;
    try {
      raw = await readBody(req);
    } catch (err) {
      if (!res.headersSent && !res.destroyed) sendJson(res, 413, errorBody('PAYLOAD_TOO_LARGE', err.message), cors);
      return;
    }
    const bodyText = raw.toString('utf8');

    if (path === '/__dev' || path.startsWith('/__dev/')) {
      if (preflight) return sendJson(res, 204, undefined, cors);
      let body = null;
      if (bodyText.trim() !== '') {
        const parsed = parseJson(bodyText);
        if (!parsed.ok) return sendJson(res, 400, { error: 'body is not JSON' }, cors);
        body = parsed.value;
      }
      const out = controllerControl(api, req.method, path, body) ?? releaseControl(api, req.method, path, body) ?? control(api, req.method, path, query, body);
      return sendJson(res, out.status, out.body, cors);
    }

    current.seq.request += 1;
    const parsedBody = bodyText === '' ? null : parseJson(bodyText);
    const entry = {
      seq: current.seq.request,
      at: new Date().toISOString(),
      method: req.method,
      url: req.url,
      path: path === API_PREFIX || path.startsWith(API_PREFIX + '/') ? path.slice(API_PREFIX.length) || '/' : path,
      query,
      headers: headerPairs(req.rawHeaders),
      body: parsedBody === null ? null : parsedBody.ok ? parsedBody.value : bodyText,
      bodyText,
      status: null,
      fault: null,
    };
    current.requests.push(entry);
    if (current.requests.length > MAX_LOGGED) current.requests.splice(0, current.requests.length - MAX_LOGGED);
    const headers = { ...cors, 'x-request-id': String(entry.seq) };
    const send = (status, body) => {
      entry.status = status;
      sendJson(res, status, body, headers);
    };

    if (preflight) return send(204, undefined);
    const release = releaseRoute(current, req.method, path, req.headers.host);
    if (release) return ((entry.status = 200), release(res, headers));
    if (!(path === API_PREFIX || path.startsWith(API_PREFIX + '/'))) {
      return send(404, errorBody('NOT_FOUND', `Route not found: ${req.method} ${path}`));
    }
    if (current.config.delayMs > 0) await sleep(current.config.delayMs);
    const rule = takeFault(current, req.method, entry.path);
    if (rule) {
      entry.fault = rule.id;
      if (rule.delayMs) await sleep(rule.delayMs);
      if (rule.drop === 'before') return req.socket.destroy();
    }
    let reply = rule && faultReply(rule, req.headers);
    if (!reply) {
      try {
        reply = await serviceReply(current, req, entry.path, query, bodyText, raw);
      } catch (err) {
        if (!quiet) console.error(`dev-api: ${req.method} ${req.url} failed:`, err);
        reply = { status: 500, body: errorBody('INTERNAL_ERROR', 'Internal server error') };
      }
    }
    if (rule?.drop === 'after') return req.socket.destroy();
    if (typeof reply.stream === 'function') return ((entry.status = reply.status), reply.stream(res, headers));
    return send(reply.status, reply.body);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (!quiet) console.error('dev-api: request failed:', err);
      if (!res.headersSent && !res.destroyed) sendJson(res, 500, errorBody('INTERNAL_ERROR', 'Internal server error'));
    });
  });

  return {
    server,
    get state() {
      return state;
    },
    reset: api.reset,
    listen(port = 3005, host = '127.0.0.1') {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          const addr = server.address();
          resolve(`http://${addr.address.includes(':') ? `[${addr.address}]` : addr.address}:${addr.port}`);
        });
      });
    },
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections?.();
      });
    },
  };
}
