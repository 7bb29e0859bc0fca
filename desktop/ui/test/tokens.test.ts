import { describe, expect, it } from 'vitest';
import { isTokenExpiringSoon, tokenExpiry } from '../src/api/tokens';
import { jwt } from './helpers';

function b64url(s: string) {
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

describe('access token expiry', () => {
  it.each<[string, string | null, boolean]>([
    ['no token', null, true],
    ['not a JWT', 'opaque-token-value', true],
    ['a payload that is not JSON', `${b64url('{}')}.${b64url('not json')}.s`, true],
    ['no exp claim', jwt(null), true],
    ['an exp that is text', `${b64url('{}')}.${b64url('{"exp":"9999999999"}')}.s`, true],
    ['119 s left', jwt(119), true],
    ['121 s left', jwt(121), false],
    ['an hour left', jwt(3600), false],
    ['expired', jwt(-10), true],
  ])('%s', (_name, token, soon) => {
    if (token !== null) localStorage.setItem('access_token', token);
    expect(isTokenExpiringSoon()).toBe(soon);
  });

  it('reads unpadded base64url payloads with - and _', () => {
    // A payload whose base64 form holds "+" and "/" (so base64url "-" and "_") and needs padding.
    const claims = JSON.stringify({ exp: 4102444800, name: '~~~???>>>', n: 1 });
    const b64 = btoa(claims);
    expect(/[+/]/.test(b64) && b64.endsWith('=')).toBe(true);
    const token = `h.${b64url(claims)}.s`;
    expect(tokenExpiry(token)).toBe(4102444800);
  });

  it('reads a payload with UTF-8 text', () => {
    const bytes = new TextEncoder().encode(JSON.stringify({ exp: 4102444800, name: 'Zoë Ñandú' }));
    const token = `h.${b64url(String.fromCharCode(...bytes))}.s`;
    expect(tokenExpiry(token)).toBe(4102444800);
  });
});
