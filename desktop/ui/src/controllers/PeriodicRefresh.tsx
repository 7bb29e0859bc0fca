import { useEffect } from 'react';
import { shellFetch } from '../shell';
import {
  checkIpBlockedResponse,
  isIpBlocked,
  isTokenExpiringSoon,
  refreshAccessToken,
  sessionBeyondRenewal,
} from '../api/client';
import { API_URL, APP_VARIANT, APP_VERSION, STORAGE, WEBVIEW_ORIGIN } from '../api/config';
import { readLocal } from '../api/storage';
import { readOrder } from '../lib/readOrder';
import { useClockStore } from '../stores/clock';
import { fetchInactivityPolicy, syncInactivityPeriods } from '../stores/inactivity';
import { fetchConfig } from './deps';

// Keeps the workspace's settings current while signed in: one server-sent event stream
// (`config_refresh` re-reads the desktop configuration) and a re-read every 15 minutes.

export const REFRESH_EVERY_MS = 15 * 60 * 1000;
export const NO_CREDENTIALS_RETRY_MS = 3_000;
export const RETRY_AFTER_401_MS = 1_000;
export const STREAM_END_RECONNECT_MS = 2_000;
export const TOKEN_CHANGE_RECONNECT_MS = 500;
const MAX_RECONNECT_MS = 300_000;

/** Wait before reconnecting after `failures` failures in a row: 5 s, 10 s, 20 s … at most 5 min. */
export function reconnectDelay(failures: number): number {
  return Math.min(5_000 * 2 ** Math.max(0, failures - 1), MAX_RECONNECT_MS);
}

function refreshConfig(): void {
  fetchConfig().catch((err: unknown) => console.warn('[SSE] configuration read failed:', err));
}

/** Names of the complete events in `buffer` (split on blank lines) and the incomplete rest. */
export function takeEvents(buffer: string): { names: string[]; rest: string } {
  const parts = buffer.split('\n\n');
  const rest = parts.pop() ?? '';
  const names = parts.map((block) => {
    let name = 'message';
    for (const line of block.split('\n')) if (line.startsWith('event: ')) name = line.slice('event: '.length).trim();
    return name;
  });
  return { names, rest };
}

function isAbort(err: unknown): boolean {
  return (err as { name?: unknown } | null)?.name === 'AbortError';
}

/** One event-stream connection for as long as the component is mounted. */
export function useServerEvents(): void {
  useEffect(() => {
    let alive = true;
    let failures = 0;
    let retriedAfter401 = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let current: AbortController | null = null;
    // Each attempt takes a turn: one that a newer attempt has replaced does nothing after an await.
    const attempts = readOrder();

    const schedule = (ms: number) => {
      if (!alive) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void connect();
      }, ms);
    };
    const failed = () => {
      failures += 1;
      schedule(reconnectDelay(failures));
    };

    async function connect(): Promise<void> {
      if (!alive || isIpBlocked()) return;
      const attempt = attempts.begin();
      const replaced = () => !alive || !attempt.latest();
      if (isTokenExpiringSoon() && readLocal(STORAGE.refreshToken)) await refreshAccessToken();
      if (replaced()) return;
      const token = readLocal(STORAGE.accessToken);
      const tenant = readLocal(STORAGE.tenantId);
      if (!token || !tenant) {
        schedule(NO_CREDENTIALS_RETRY_MS);
        return;
      }
      current?.abort();
      const mine = new AbortController();
      current = mine;
      try {
        const reply = await shellFetch(`${API_URL}/sse/events`, {
          method: 'GET',
          headers: [
            ['Authorization', `Bearer ${token}`],
            ['x-tenant-id', tenant],
            ['Accept', 'text/event-stream'],
            ['x-app-version', APP_VERSION],
            ['x-app-source', 'desktop'],
            ['x-app-variant', APP_VARIANT],
            ['Origin', WEBVIEW_ORIGIN],
          ],
          signal: mine.signal,
        });
        if (replaced() || mine.signal.aborted) return;
        const body = reply.ok ? reply.body : null;
        if (!body) {
          if (await checkIpBlockedResponse(reply)) return;
          if (replaced()) return;
          if (reply.status === 401 && !retriedAfter401) {
            const renewed = await refreshAccessToken();
            if (replaced()) return;
            if (renewed) {
              retriedAfter401 = true;
              schedule(RETRY_AFTER_401_MS);
              return;
            }
            if (sessionBeyondRenewal()) return;
          }
          failed();
          return;
        }
        failures = 0;
        retriedAfter401 = false;
        const reader = body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { done, value } = await reader.read();
          if (done || !alive || mine.signal.aborted) break;
          buffer += decoder.decode(value, { stream: true }).replace(/\r\n/g, '\n');
          const { names, rest } = takeEvents(buffer);
          buffer = rest;
          for (const name of names) if (name === 'config_refresh') refreshConfig();
        }
        if (!replaced() && !mine.signal.aborted) schedule(STREAM_END_RECONNECT_MS);
      } catch (err) {
        if (isAbort(err) || mine.signal.aborted || replaced()) return;
        failed();
      }
    }

    const onStorage = (e: StorageEvent) => {
      if (e.key === STORAGE.accessToken && e.newValue) schedule(TOKEN_CHANGE_RECONNECT_MS);
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') refreshConfig();
    };
    window.addEventListener('storage', onStorage);
    document.addEventListener('visibilitychange', onVisible);
    void connect();

    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
      current?.abort();
      window.removeEventListener('storage', onStorage);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);
}

/** The event stream, and the configuration and policy re-read at mount, at each clock change and every 15 min. */
export function PeriodicRefresh(): null {
  useServerEvents();
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  useEffect(() => {
    refreshConfig();
    void fetchInactivityPolicy();
    const timer = setInterval(() => {
      refreshConfig();
      void fetchInactivityPolicy();
      void syncInactivityPeriods();
    }, REFRESH_EVERY_MS);
    return () => clearInterval(timer);
  }, [isClockedIn]);
  return null;
}
