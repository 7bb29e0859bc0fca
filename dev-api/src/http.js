// Small HTTP helpers: the service's reply envelope, errors as values thrown by route handlers,
// request bodies, queries and CORS.

export class ApiError extends Error {
  constructor(status, code, message, details = null) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

export function errorBody(code, message, details = null) {
  return { success: false, code, error_code: code, message, details };
}

export function ok(data, extra = {}, status = 200) {
  return { status, body: { success: true, ...extra, data } };
}

export function validationError(details) {
  return new ApiError(400, 'VALIDATION_ERROR', 'Validation failed', details);
}

export function readBody(req, limit = 64 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new ApiError(413, 'PAYLOAD_TOO_LARGE', 'Request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Query as an object; a repeated name gives a list of its values.
export function queryObject(searchParams) {
  const out = {};
  for (const [k, v] of searchParams) {
    if (Object.prototype.hasOwnProperty.call(out, k)) {
      out[k] = Array.isArray(out[k]) ? [...out[k], v] : [out[k], v];
    } else {
      out[k] = v;
    }
  }
  return out;
}

// Header pairs as received: names keep their case and order, repeats repeat.
export function headerPairs(rawHeaders) {
  const pairs = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  return pairs;
}

export function originAllowed(origin, allowed) {
  if (!origin) return false;
  return allowed.includes('*') || allowed.includes(origin);
}

// CORS headers for a reply to a request carrying `Origin`; nothing when the origin is not allowed,
// so a browser refuses to hand the reply to the page.
export function corsHeaders(req, allowed, preflight) {
  const origin = req.headers.origin;
  if (!originAllowed(origin, allowed)) return { Vary: 'Origin' };
  const h = {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Allow-Credentials': 'true',
    'Access-Control-Expose-Headers': 'x-request-id',
    Vary: 'Origin',
  };
  if (preflight) {
    h['Access-Control-Allow-Methods'] = 'GET, POST, PUT, PATCH, DELETE, OPTIONS';
    h['Access-Control-Allow-Headers'] =
      req.headers['access-control-request-headers'] ||
      'Authorization, Content-Type, x-tenant-id, x-agent-id, x-app-source, x-app-version, x-app-variant';
    h['Access-Control-Max-Age'] = '600';
    // A page on another origin calling this loopback server asks for private-network access.
    if (req.headers['access-control-request-private-network'] === 'true') h['Access-Control-Allow-Private-Network'] = 'true';
  }
  return h;
}

export function sendJson(res, status, body, headers = {}) {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, {
    ...(text ? { 'Content-Type': 'application/json; charset=utf-8' } : {}),
    'Content-Length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
