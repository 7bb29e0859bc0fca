// HS256 JSON Web Tokens for the access tokens the stand-in hands out. Both clients read the `exp`
// claim from the payload (base64url without padding), so the encoding must be the strict one.
import { createHmac, timingSafeEqual } from 'node:crypto';

const HEADER = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url');

function signature(input, secret) {
  return createHmac('sha256', secret).update(input).digest('base64url');
}

export function signJwt(payload, secret) {
  const body = Buffer.from(JSON.stringify(payload)).toString('base64url');
  const input = `${HEADER}.${body}`;
  return `${input}.${signature(input, secret)}`;
}

// Returns { ok: true, payload } or { ok: false, reason } with reason "malformed", "signature" or
// "expired". `nowSec` is the current Unix time in seconds.
export function verifyJwt(token, secret, nowSec) {
  if (typeof token !== 'string') return { ok: false, reason: 'malformed' };
  const parts = token.split('.');
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]+$/.test(p))) {
    return { ok: false, reason: 'malformed' };
  }
  const expected = Buffer.from(signature(`${parts[0]}.${parts[1]}`, secret));
  const given = Buffer.from(parts[2]);
  if (expected.length !== given.length || !timingSafeEqual(expected, given)) {
    return { ok: false, reason: 'signature' };
  }
  let header;
  let payload;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    return { ok: false, reason: 'malformed' };
  }
  if (!header || header.alg !== 'HS256' || !payload || typeof payload !== 'object') {
    return { ok: false, reason: 'malformed' };
  }
  if (!Number.isInteger(payload.exp) || payload.exp <= nowSec) {
    return { ok: false, reason: 'expired', payload };
  }
  return { ok: true, payload };
}
