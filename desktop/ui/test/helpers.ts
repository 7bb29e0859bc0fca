import type { FakeHttpReply, FakeHttpRequest } from '../src/shell/fake';
import { API_URL } from '../src/api/config';

export type Route = (req: FakeHttpRequest) => FakeHttpReply | Promise<FakeHttpReply>;

/** The path of a request under the API base, without its query. */
export function apiPath(req: FakeHttpRequest): string {
  const u = req.url.startsWith(API_URL) ? req.url.slice(API_URL.length) : req.url;
  return u.split('?')[0];
}

/** A small service: "METHOD /path" → reply; anything else answers 404. */
export function serve(routes: Record<string, Route | FakeHttpReply>) {
  return async (req: FakeHttpRequest): Promise<FakeHttpReply> => {
    const r = routes[`${req.method} ${apiPath(req)}`];
    if (!r) return { status: 404, body: { success: false, code: 'NOT_FOUND', message: `no route ${req.method} ${apiPath(req)}` } };
    return typeof r === 'function' ? r(req) : r;
  };
}

export const ok = (data: unknown, extra: Record<string, unknown> = {}): FakeHttpReply => ({
  status: 200,
  body: { success: true, data, ...extra },
});

export const fail = (status: number, code: string, message: string, details: unknown = null): FakeHttpReply => ({
  status,
  body: { success: false, code, error_code: code, message, details },
});

function b64url(obj: unknown): string {
  return btoa(JSON.stringify(obj)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** An unsigned JWT whose `exp` lies `secondsLeft` from now (no `exp` when null). */
export function jwt(secondsLeft: number | null, extra: Record<string, unknown> = {}): string {
  const claims: Record<string, unknown> = { sub: 'u1', ...extra };
  if (secondsLeft !== null) claims.exp = Date.now() / 1000 + secondsLeft;
  return `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}.sig`;
}

/** Two employees who share one computer, told apart by the access tokens issued to them. */
export type Who = 'A' | 'B';

/** Issues each employee's access tokens and tells, from a token, whose it is. */
export function employeeTokens() {
  const owners = new Map<string, Who>();
  let issued = 0;
  return {
    tokenFor(who: Who, secondsLeft = 3600): string {
      const token = jwt(secondsLeft, { sub: who, n: ++issued });
      owners.set(token, who);
      return token;
    },
    ownerOf: (token: string): Who | null => owners.get(token) ?? null,
    clear: () => owners.clear(),
  };
}

export function signedIn(opts: { access?: string; refresh?: string; tenant?: string } = {}): void {
  localStorage.setItem('access_token', opts.access ?? jwt(3600));
  localStorage.setItem('refresh_token', opts.refresh ?? 'refresh-1');
  localStorage.setItem('tenant_id', opts.tenant ?? 'demo');
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

export function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * The web view's position service, answering one fix after `afterMs`, or never (null). Undo it
 * with `noPositionService`.
 */
export function positionFixAfter(afterMs: number | null, at = { latitude: 52.5, longitude: 13.4 }): void {
  const geolocation = {
    getCurrentPosition(found: (p: { coords: { latitude: number; longitude: number } }) => void) {
      if (afterMs !== null) setTimeout(() => found({ coords: at }), afterMs);
    },
  };
  Object.defineProperty(navigator, 'geolocation', { value: geolocation, configurable: true });
}

export function noPositionService(): void {
  delete (navigator as { geolocation?: unknown }).geolocation;
}
