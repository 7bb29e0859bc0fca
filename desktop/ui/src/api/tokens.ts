import { STORAGE } from './config';
import { readLocal } from './storage';

/** Seconds before expiry at which the access token is renewed ahead of a request. */
export const REFRESH_MARGIN_S = 120;

function decodeBase64Url(part: string): string {
  let b64 = part.replace(/-/g, '+').replace(/_/g, '/');
  while (b64.length % 4) b64 += '=';
  const binary = atob(b64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

/** The `exp` claim (seconds since the epoch) of a JWT, or null when it cannot be read. */
export function tokenExpiry(token: string | null | undefined): number | null {
  if (!token) return null;
  const parts = token.split('.');
  if (parts.length < 2 || !parts[1]) return null;
  try {
    const claims = JSON.parse(decodeBase64Url(parts[1]));
    const exp = claims && typeof claims === 'object' ? claims.exp : undefined;
    return typeof exp === 'number' && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

/** True without a token, without a readable `exp`, or with less than 120 s left. */
export function isTokenExpiringSoon(now: number = Date.now()): boolean {
  const exp = tokenExpiry(readLocal(STORAGE.accessToken));
  if (exp === null) return true;
  return exp - now / 1000 < REFRESH_MARGIN_S;
}
