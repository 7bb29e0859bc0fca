// Test harness: a dev API on a free port, and a small HTTP client that sends headers exactly in
// the order and spelling given.
import http from 'node:http';
import { createDevApi } from '../src/app.js';

export async function startDevApi(options = {}) {
  const devApi = createDevApi({ history: false, ...options });
  const base = await devApi.listen(0, '127.0.0.1');
  return { devApi, base, close: () => devApi.close() };
}

// → { status, headers, body (parsed JSON or text, null when empty), text } or { error } when the
// connection ends without a reply.
export function request(base, method, path, { body, headers = {}, rawBody } = {}) {
  return new Promise((resolve) => {
    const url = new URL(path, base);
    const text = rawBody !== undefined ? rawBody : body === undefined ? null : JSON.stringify(body);
    const h = { ...headers };
    if (text !== null) {
      if (!Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
      h['Content-Length'] = Buffer.byteLength(text);
    }
    const req = http.request(url, { method, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const t = Buffer.concat(chunks).toString('utf8');
        let parsed = null;
        if (t) {
          try {
            parsed = JSON.parse(t);
          } catch {
            parsed = t;
          }
        }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed, text: t });
      });
      res.on('error', (error) => resolve({ error }));
    });
    req.on('error', (error) => resolve({ error }));
    if (text !== null) req.write(text);
    req.end();
  });
}

// A client bound to one dev API, with the service's headers for a signed-in employee.
export function client(base) {
  const c = {
    control: (method, path, body) => request(base, method, `/__dev${path}`, { body }),
    api: (method, path, opts = {}) => request(base, method, `/api/v1${path}`, opts),
    // Signed-in headers for a token pair from /__dev/tokens.
    async signIn({ email = 'demo@qorva.test', tenant = 'demo', agentId = 'agent-this', ttlSeconds } = {}) {
      const r = await c.control('POST', '/tokens', { email, tenant, ttlSeconds });
      const t = r.body;
      const headers = { Authorization: `Bearer ${t.accessToken}`, 'x-tenant-id': tenant, 'x-app-source': 'desktop', 'x-app-version': '1.0.26' };
      if (agentId) headers['x-agent-id'] = agentId;
      return { ...t, headers };
    },
  };
  return c;
}

export function jwtPayload(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));
}
