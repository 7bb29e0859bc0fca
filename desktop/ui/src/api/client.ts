import axios, { AxiosError, AxiosHeaders, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import { invoke, shellFetch, type ShellResponse } from '../shell';
import {
  API_URL,
  APP_VARIANT,
  APP_VERSION,
  AUTH_URLS,
  IP_BLOCKED_MESSAGE,
  REQUEST_TIMEOUT_MS,
  STORAGE,
} from './config';
import { readLocal, removeLocal, writeLocal } from './storage';
import { isTokenExpiringSoon } from './tokens';
import { nativeFetchAdapter } from './transport';
import { waitAtMost } from './wait';
import { nativeRefreshAdapter } from './nativeRefresh';

// The one REST client of the page, with the service's headers, the access-token life cycle
// (renewal ahead of expiry, one shared refresh, one retry after 401) and the replies on
// which the whole interface reacts (IP block, wrong application, account without desktop).
// The client sits below the stores: what the page does about an ended session or a refused
// application is handed to it at start (`setSessionReactions`); the tokens live in web storage.

export { API_ORIGIN, API_URL, APP_VERSION } from './config';
export { isTokenExpiringSoon } from './tokens';

// `_ownToken`: the caller brought its own token (a sign-in's user read, the clock-out of a
// signed-out session). Its replies say nothing about the stored session: it is neither renewed
// ahead nor retried, and its 401 ends nothing.
// `_sessionMark`: the signed-in session whose stored token the request went out with. When that
// session has ended by the time its 401 lands (a sign-out, an ended session, another employee's
// sign-in), the reply says nothing about the session stored now: no renewal, no retry, no end.
type RetriableConfig = InternalAxiosRequestConfig & { _retry?: boolean; _ownToken?: boolean; _sessionMark?: number };

export interface WrongApplicationGate {
  details: unknown;
  message: string | null;
}

/** How the page reacts to the replies that end a session or refuse this application. */
export interface SessionReactions {
  /** Ends the session on this computer; the sign-in screen shows the reason. */
  sessionExpired(reason?: string): void;
  /** The reason already waiting for the sign-in screen, if any. */
  pendingReason(): string | null;
  /** The workspace wants another desktop application. */
  wrongApplication(gate: WrongApplicationGate): void;
  /** The mark of the signed-in session: every end of a session and every sign-in moves it. */
  sessionMark(): number;
}

let reactions: SessionReactions | null = null;

/** Hands the client the page's reactions; the app does it once at start. */
export function setSessionReactions(value: SessionReactions | null): void {
  reactions = value;
}

interface ErrorBody {
  success?: boolean;
  code?: string;
  error_code?: string;
  message?: string;
  details?: unknown;
}

const apiClient = axios.create({
  baseURL: API_URL,
  timeout: REQUEST_TIMEOUT_MS,
  headers: { 'Content-Type': 'application/json' },
  adapter: nativeFetchAdapter,
  // The transport decides how a body travels and reads replies itself.
  transformRequest: [(data) => data],
  transformResponse: [(data) => data],
});

export default apiClient;

// ---- page-load state ----

let ipBlocked = false;
let pendingEndReason: string | null = null;
let refreshPromise: Promise<string | null> | null = null;
let cachedAgentId: string | null = null;
let agentIdLookup: Promise<string | null> | null = null;

/** Tests begin each case as a fresh page load. */
export function resetApiClientState(): void {
  ipBlocked = false;
  pendingEndReason = null;
  refreshPromise = null;
  cachedAgentId = null;
  agentIdLookup = null;
}

export function isIpBlocked(): boolean {
  return ipBlocked;
}

function pathOf(config: { url?: string }): string {
  const url = config.url ?? '';
  const path = url.startsWith(API_URL) ? url.slice(API_URL.length) : url;
  return path.split('?')[0];
}

function isAuthPath(config: { url?: string }): boolean {
  return AUTH_URLS.includes(pathOf(config));
}

function bodyOf(error: AxiosError): ErrorBody | null {
  const data = error.response?.data;
  return data && typeof data === 'object' ? (data as ErrorBody) : null;
}

function namesIpBlocked(body: ErrorBody | null): boolean {
  return !!body && (body.error_code === 'IP_BLOCKED' || body.code === 'IP_BLOCKED');
}

function accountNoDesktopMessage(status: number | undefined, body: ErrorBody | null): string | null {
  if ((status === 401 || status === 403) && body?.code === 'ATTENDANCE_ACCOUNT_NO_DESKTOP' &&
      typeof body.message === 'string' && body.message !== '') {
    return body.message;
  }
  return null;
}

// ---- session end and IP block ----

/** Ends the session locally; the sign-in screen shows the reason. */
export function handleUnauthorized(reason?: string): void {
  const text = reason ?? pendingEndReason;
  pendingEndReason = null;
  if (!reactions) return;
  reactions.sessionExpired(text ?? reactions.pendingReason() ?? undefined);
}

function latchIpBlocked(): void {
  if (ipBlocked) return;
  if (!readLocal(STORAGE.accessToken) && !readLocal(STORAGE.refreshToken)) return;
  ipBlocked = true;
  reactions?.sessionExpired(IP_BLOCKED_MESSAGE);
}

/** For calls made outside the client (the event stream): true when the reply is an IP block. */
export async function checkIpBlockedResponse(reply: ShellResponse | Response): Promise<boolean> {
  if (reply.status !== 403) return false;
  let body: unknown;
  try {
    body = await reply.clone().json();
  } catch {
    return false;
  }
  if (!namesIpBlocked(body && typeof body === 'object' ? (body as ErrorBody) : null)) return false;
  latchIpBlocked();
  return true;
}

function ipBlockedError(config: InternalAxiosRequestConfig): AxiosError {
  const data = { success: false, error_code: 'IP_BLOCKED', code: 'IP_BLOCKED', message: IP_BLOCKED_MESSAGE };
  const response: AxiosResponse = {
    data,
    status: 403,
    statusText: 'Forbidden',
    headers: new AxiosHeaders(),
    config,
    request: null,
  };
  return new AxiosError(IP_BLOCKED_MESSAGE, 'IP_BLOCKED', config, null, response);
}

// ---- tokens ----

function runRefresh(): Promise<string | null> {
  return (async () => {
    if (ipBlocked) return null;
    const refreshToken = readLocal(STORAGE.refreshToken);
    if (!refreshToken) return null;
    const mark = reactions?.sessionMark();
    try {
      // Made by the native side, which holds the pair the page and the guard share.
      const reply = await apiClient.post('/auth/refresh', { refreshToken }, { timeout: 8_000, adapter: nativeRefreshAdapter });
      // The session that asked has ended (a sign-out, another sign-in): its tokens stay gone.
      if (reactions && reactions.sessionMark() !== mark) return null;
      const data = (reply.data as { data?: { accessToken?: unknown; refreshToken?: unknown } } | null)?.data;
      const access = data?.accessToken;
      if (typeof access !== 'string' || access === '') return null;
      writeLocal(STORAGE.accessToken, access);
      // A reply without a new refresh token keeps the one we have.
      if (typeof data?.refreshToken === 'string' && data.refreshToken !== '') {
        writeLocal(STORAGE.refreshToken, data.refreshToken);
      }
      void pushNativeAuthContext();
      return access;
    } catch (err) {
      const error = err as AxiosError;
      const status = error.response?.status;
      // The service refused the session itself: it ends here, once for every caller waiting on
      // this refresh, whether it was a renewal ahead of expiry or the answer to a 401. A sign-out
      // or a new sign-in while the refresh ran has already replaced what it would end.
      if ((status === 401 || status === 403) && readLocal(STORAGE.refreshToken) === refreshToken) {
        removeLocal(STORAGE.accessToken);
        removeLocal(STORAGE.refreshToken);
        pendingEndReason = accountNoDesktopMessage(status, bodyOf(error)) ?? pendingEndReason;
        handleUnauthorized();
      }
      return null;
    }
  })();
}

/** One shared token refresh: concurrent callers get the same promise. */
export function refreshAccessToken(): Promise<string | null> {
  if (!refreshPromise) {
    refreshPromise = runRefresh().finally(() => {
      refreshPromise = null;
    });
  }
  return refreshPromise;
}

/**
 * After a refresh that gave no token: true when the session cannot be renewed any more. A refused
 * refresh has ended the session already; an access token left without a refresh token ends it here.
 */
export function sessionBeyondRenewal(): boolean {
  if (readLocal(STORAGE.refreshToken)) return false;
  if (readLocal(STORAGE.accessToken)) handleUnauthorized();
  return true;
}

/** Sends the stored tokens and tenant to the native side (empty texts after sign-out). */
export async function pushNativeAuthContext(): Promise<void> {
  try {
    await invoke('set_auth_context', {
      apiBase: API_URL,
      accessToken: readLocal(STORAGE.accessToken) ?? '',
      refreshToken: readLocal(STORAGE.refreshToken) ?? '',
      tenantId: readLocal(STORAGE.tenantId) ?? '',
      appVersion: APP_VERSION,
    });
  } catch {
    /* the native side keeps what it had */
  }
}

// ---- agent identity ----

const AGENT_ID = /^[A-Za-z0-9-]{16,64}$/;

function randomHex(bytes: number): string {
  const a = new Uint8Array(bytes);
  if (typeof crypto !== 'undefined' && crypto.getRandomValues) crypto.getRandomValues(a);
  else for (let i = 0; i < bytes; i++) a[i] = Math.floor(Math.random() * 256);
  return Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('');
}

function newLocalId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now().toString(16)}-${randomHex(4)}-${randomHex(6)}`;
}

/** The page's own identity, for a shell whose `get_agent_id` cannot answer. */
export function localAgentId(): string | null {
  try {
    const stored = localStorage.getItem(STORAGE.agentId);
    if (stored && AGENT_ID.test(stored)) return stored;
    const id = newLocalId();
    localStorage.setItem(STORAGE.agentId, id);
    return id;
  } catch {
    return null;
  }
}

/** The agent identity sent as `x-agent-id`: the native one, else the page's own. */
export function getAgentId(): Promise<string | null> {
  if (cachedAgentId) return Promise.resolve(cachedAgentId);
  if (!agentIdLookup) {
    agentIdLookup = (async () => {
      let id: string | null = null;
      try {
        const native = await invoke<unknown>('get_agent_id');
        if (typeof native === 'string' && AGENT_ID.test(native)) id = native;
      } catch {
        /* falls back below */
      }
      if (!id) id = localAgentId();
      if (id) cachedAgentId = id;
      return id;
    })().finally(() => {
      agentIdLookup = null;
    });
  }
  return agentIdLookup;
}

// ---- interceptors ----


apiClient.interceptors.request.use(async (config: RetriableConfig) => {
  if (ipBlocked) throw ipBlockedError(config);
  const headers = config.headers;
  config._ownToken ??= headers.has('Authorization');
  if (!config._ownToken && !isAuthPath(config) && isTokenExpiringSoon() && readLocal(STORAGE.refreshToken)) {
    await waitAtMost(refreshAccessToken(), 8_000);
  }
  // Taken with the token it goes out with; a retry keeps the mark of the first send.
  config._sessionMark ??= reactions?.sessionMark();
  const token = readLocal(STORAGE.accessToken);
  // A request may bring its own token (the user read of a sign-in, before the tokens are kept).
  if (token && !headers.has('Authorization')) headers.set('Authorization', `Bearer ${token}`);
  const tenant = readLocal(STORAGE.tenantId);
  if (tenant && !headers.has('x-tenant-id')) headers.set('x-tenant-id', tenant);
  headers.set('x-app-version', APP_VERSION);
  headers.set('x-app-source', 'desktop');
  const agentId = await getAgentId();
  if (agentId) headers.set('x-agent-id', agentId);
  headers.set('x-app-variant', APP_VARIANT);
  return config;
});

apiClient.interceptors.response.use(undefined, async (err: unknown) => {
  if (!(err instanceof AxiosError) || !err.config) throw err;
  const error = err;
  const config = error.config as RetriableConfig;
  const status = error.response?.status;
  const body = bodyOf(error);
  const ofStoredSession = !config._ownToken && !isAuthPath(config) &&
    (!reactions || reactions.sessionMark() === config._sessionMark);

  if (error.code !== 'IP_BLOCKED' && namesIpBlocked(body)) {
    latchIpBlocked();
  } else if (status === 403 && body?.code === 'WRONG_DESKTOP_APP') {
    reactions?.wrongApplication({
      details: body.details ?? null,
      message: typeof body.message === 'string' ? body.message : null,
    });
  } else if (accountNoDesktopMessage(status, body) !== null && ofStoredSession) {
    handleUnauthorized(accountNoDesktopMessage(status, body) as string);
  } else if (
    status === 401 &&
    ofStoredSession &&
    (readLocal(STORAGE.accessToken) || readLocal(STORAGE.refreshToken))
  ) {
    // Without any stored token the user has signed out already: nothing to renew or end.
    if (!config._retry) {
      config._retry = true;
      const token = await refreshAccessToken();
      if (token) {
        config.headers.set('Authorization', `Bearer ${token}`);
        return apiClient(config);
      }
      sessionBeyondRenewal();
    } else {
      handleUnauthorized();
    }
  }
  throw error;
});

// ---- calls of the desktop tracking ----

export function apiPost<T = unknown>(path: string, body?: unknown) {
  return apiClient.post<T>(path, body);
}

export interface PresignedUpload {
  key?: string;
  url: string;
  [field: string]: unknown;
}

export async function presignScreenshots(count = 1): Promise<PresignedUpload[]> {
  const reply = await apiClient.post('/desktop-tracking/me/screenshots/presign', { count }, { timeout: 8_000 });
  const uploads = (reply.data as { data?: { uploads?: unknown } } | null)?.data?.uploads;
  return Array.isArray(uploads) ? (uploads as PresignedUpload[]) : [];
}

export async function confirmScreenshots(screenshots: unknown[]): Promise<void> {
  if (screenshots.length === 0) return;
  await apiClient.post('/desktop-tracking/me/screenshots/confirm', { screenshots }, { timeout: 15_000 });
}

/** PUT of the bytes to a presigned storage address: only `Content-Type`, none of the API's headers. */
export async function putBinaryToS3(url: string, bytes: Uint8Array | Blob | ArrayBuffer, contentType = 'image/jpeg'): Promise<number> {
  const giveUp = new AbortController();
  const timer = setTimeout(() => giveUp.abort(), 30_000);
  try {
    const reply = await shellFetch(url, {
      method: 'PUT',
      headers: [['Content-Type', contentType]],
      body: bytes,
      signal: giveUp.signal,
    });
    await reply.arrayBuffer().catch(() => undefined);
    return reply.status;
  } catch {
    return 0;
  } finally {
    clearTimeout(timer);
  }
}
