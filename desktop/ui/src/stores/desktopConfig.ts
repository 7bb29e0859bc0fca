import { create } from 'zustand';
import { AxiosError } from 'axios';
import apiClient from '../api/client';
import { STORAGE } from '../api/config';
import { readLocal } from '../api/storage';
import { readOrder } from '../lib/readOrder';
import { isCurrentSession, sessionMark, type SessionMark } from '../lib/sessionMark';
import { useAppGateStore } from './gates';

// The workspace's desktop-tracking configuration, the synthetic-presence verdict of its
// detectors and the blocked application waiting to be closed.

export interface DesktopConfig {
  clockInEnabled: boolean;
  screenshot: { enabled: boolean; intervalSeconds: number };
  appUsage: { enabled: boolean };
  idleIntegrity: { enabled: boolean };
  blockedApps: string[];
  blockedDomains: string[];
}

const DEFAULT_INTERVAL_S = 300;

export function defaultDesktopConfig(): DesktopConfig {
  return {
    clockInEnabled: true,
    screenshot: { enabled: false, intervalSeconds: DEFAULT_INTERVAL_S },
    appUsage: { enabled: false },
    idleIntegrity: { enabled: false },
    blockedApps: [],
    blockedDomains: [],
  };
}

type Raw = Record<string, unknown>;

function record(value: unknown): Raw {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Raw) : {};
}

function texts(value: unknown, lower: boolean): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is string => typeof v === 'string' && v.trim() !== '')
    .map((v) => (lower ? v.trim().toLowerCase() : v.trim()));
}

/**
 * The screenshot interval as a number of seconds (a numeric text counts). Absent, zero, and
 * what is no usable number of seconds (other types, not finite, below zero) give the default.
 */
function intervalSeconds(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) && n > 0 ? n : DEFAULT_INTERVAL_S;
}

export function parseDesktopConfig(data: unknown): DesktopConfig {
  const d = record(data);
  const shot = record(d.screenshot);
  return {
    clockInEnabled: d.clockInEnabled !== false,
    screenshot: { enabled: shot.enabled === true, intervalSeconds: intervalSeconds(shot.intervalSeconds) },
    appUsage: { enabled: record(d.appUsage).enabled === true },
    idleIntegrity: { enabled: record(d.idleIntegrity).enabled === true },
    blockedApps: texts(d.blockedApps, false),
    blockedDomains: texts(d.blockedDomains, true),
  };
}

interface DesktopConfigState {
  config: DesktopConfig;
  loaded: boolean;
  /** Successful reads since the last reset: only a configuration the service sent counts. */
  serverReads: number;
  resetConfig(): void;
  fetchConfig(): Promise<void>;
}

const RETRY_BASE_MS = 30_000;
const RETRY_MAX_MS = 300_000;

let everLoaded = false;
let retryCount = 0;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let readEpoch = 0;
// Reads in the order they began, and the read whose failure scheduled the retry waiting: a
// read that began before that one cannot stand in for it, so its success leaves the retry.
let readsBegun = 0;
let retryScheduledBy = 0;
// Reads overlap (mount, clock change, window shown, the 15-minute refresh, "config_refresh"):
// the reply of an older read never replaces what a later one brought.
let reads = readOrder();

function cancelRetry(): void {
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
}

function isRetriable(err: unknown): boolean {
  const status = err instanceof AxiosError ? err.response?.status : undefined;
  return status === undefined || status === 408 || status === 429 || status >= 500;
}

/** Tests begin each case as a fresh page load. */
export function resetDesktopConfigModuleState(): void {
  cancelRetry();
  everLoaded = false;
  retryCount = 0;
  readEpoch = 0;
  readsBegun = 0;
  retryScheduledBy = 0;
  reads = readOrder();
}

export const useDesktopConfigStore = create<DesktopConfigState>((set, get) => ({
  config: defaultDesktopConfig(),
  loaded: false,
  serverReads: 0,

  resetConfig() {
    cancelRetry();
    retryCount = 0;
    everLoaded = false;
    readEpoch += 1;
    set({ config: defaultDesktopConfig(), loaded: false, serverReads: 0 });
  },

  async fetchConfig() {
    const epoch = readEpoch;
    const turn = reads.begin();
    const begun = ++readsBegun;
    try {
      const reply = await apiClient.get('/desktop-tracking/me/config');
      if (epoch !== readEpoch || !turn.take()) return;
      if (useAppGateStore.getState().blocked) useAppGateStore.getState().clear();
      everLoaded = true;
      if (begun > retryScheduledBy) {
        retryCount = 0;
        cancelRetry();
      }
      set({
        loaded: true,
        serverReads: get().serverReads + 1,
        config: parseDesktopConfig((reply.data as { data?: unknown } | null)?.data),
      });
    } catch (err) {
      if (epoch !== readEpoch || !turn.fresh()) return;
      set(everLoaded ? { loaded: true } : { loaded: true, config: defaultDesktopConfig() });
      if (!isRetriable(err)) return;
      cancelRetry();
      const delay = Math.min(RETRY_BASE_MS * 2 ** retryCount, RETRY_MAX_MS);
      retryCount += 1;
      retryScheduledBy = begun;
      retryTimer = setTimeout(() => {
        retryTimer = null;
        if (!readLocal(STORAGE.accessToken)) {
          retryCount = 0;
          return;
        }
        void get().fetchConfig();
      }, delay);
    }
  },
}));

export type SyntheticReason = 'frozen-screen' | 'periodic-input';

interface IdleIntegrityState {
  syntheticSuspected: boolean;
  reason: SyntheticReason | null;
  frozenSinceMs: number | null;
  snoozeUntilMs: number;
  setSuspected(reason: SyntheticReason, sinceMs: number): void;
  clearSuspected(): void;
  snooze(untilMs: number): void;
}

export const useIdleIntegrityStore = create<IdleIntegrityState>((set, get) => ({
  syntheticSuspected: false,
  reason: null,
  frozenSinceMs: null,
  snoozeUntilMs: 0,
  setSuspected(reason, sinceMs) {
    const held = get().frozenSinceMs;
    set({ syntheticSuspected: true, reason, frozenSinceMs: held === null ? sinceMs : Math.min(held, sinceMs) });
  },
  clearSuspected() {
    set({ syntheticSuspected: false, reason: null, frozenSinceMs: null });
  },
  snooze(untilMs) {
    set({ syntheticSuspected: false, reason: null, frozenSinceMs: null, snoozeUntilMs: untilMs });
  },
}));

export interface BlockedAppTarget {
  matchedValue: string;
  appName: string;
  pid: number;
  windowTitle: string;
}

interface BlockedAppState {
  target: BlockedAppTarget | null;
  /** The session the target was found in: it is acted on in that session only. */
  foundIn: SessionMark | null;
  show(target: BlockedAppTarget): void;
  clear(): void;
}

export const useBlockedAppStore = create<BlockedAppState>((set, get) => ({
  target: null,
  foundIn: null,
  show(target) {
    if (get().target === null) set({ target, foundIn: sessionMark() });
  },
  clear() {
    set({ target: null, foundIn: null });
  },
}));

/** True while the target shown was found in the session still signed in. */
export function blockedTargetIsCurrent(): boolean {
  const { target, foundIn } = useBlockedAppStore.getState();
  return target !== null && foundIn !== null && isCurrentSession(foundIn);
}
