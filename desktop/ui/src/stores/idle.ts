import { create } from 'zustand';
import type { AxiosError } from 'axios';
import { invoke } from '../shell';
import { isMissingCommandError, rendererLog } from '../lib/log';
import { userAgentIsWindows } from '../lib/platform';
import { sessionMark, type SessionMark } from '../lib/sessionMark';
import apiClient from '../api/client';
import { removeLocal, writeLocal } from '../api/storage';
import { useWindowModeStore } from './windowMode';
import { closeInactivityPeriod } from './inactivity';

// Attendance state kept beside the clock store: the last idle reading, the arming of the
// automatic clock-in, the clock-action counter and generation, the native idle reads and
// the pushes of attendance facts to the native attendance guard.

interface IdleState {
  idleSeconds: number;
  lastCheckedAt: number;
  /** An automatic clock-out of this app closed the session: automatic clock-in is armed. */
  idleClockOut: boolean;
  setIdle(seconds: number): void;
}

export const useIdleStore = create<IdleState>((set) => ({
  idleSeconds: 0,
  lastCheckedAt: Date.now(),
  idleClockOut: false,
  setIdle: (seconds) => set({ idleSeconds: seconds, lastCheckedAt: Date.now() }),
}));

export const IDLE_KEYS = {
  lastClockOutSource: 'last_clock_out_source',
  idleClockOutAt: 'idle_clock_out_at',
  lastActiveAt: 'last_active_at_ms',
  autoStoppedTaskId: 'auto_stopped_task_id',
} as const;

export type ClockOutSource = 'manual' | 'idle' | 'lock' | 'suspend';

export function markAutoClockOut(source: string, time?: number): void {
  const now = Date.now();
  const at = typeof time === 'number' && Number.isFinite(time) && time <= now ? time : now;
  writeLocal(IDLE_KEYS.lastClockOutSource, source);
  writeLocal(IDLE_KEYS.idleClockOutAt, String(at));
  useIdleStore.setState({ idleClockOut: true });
}

/**
 * The employee's own clock-out, whoever closed the session: the automatic clock-in stays off.
 * Its poll would have ended a break in progress on the employee's return; the employee is at
 * the computer, so the break ends at the clock-out's instant (`at`, Unix ms) and is sent.
 */
export function markManualClockOut(at: number): void {
  writeLocal(IDLE_KEYS.lastClockOutSource, 'manual');
  removeLocal(IDLE_KEYS.autoStoppedTaskId);
  useIdleStore.setState({ idleClockOut: false });
  closeInactivityPeriod((Date.now() - at) / 1000);
}

export function clearAutoClockOut(): void {
  writeLocal(IDLE_KEYS.lastClockOutSource, '');
  removeLocal(IDLE_KEYS.idleClockOutAt);
  useIdleStore.setState({ idleClockOut: false });
}

export function recordLastActive(time: number): void {
  writeLocal(IDLE_KEYS.lastActiveAt, String(time));
}

// ---- clock-action counter and generation ----

let inFlight = 0;
let generation = 0;

export function beginClockAction(): void {
  inFlight += 1;
  generation += 1;
}

export function endClockAction(): void {
  inFlight = Math.max(0, inFlight - 1);
  generation += 1;
}

export function bumpClockGeneration(): void {
  generation += 1;
}

export function clockActionInFlight(): boolean {
  return inFlight > 0;
}

export function clockGeneration(): number {
  return generation;
}

// ---- the signed-in session a clock action belongs to ----

/** Names the current signed-in session: the page's one session mark. */
export function currentSession(): SessionMark {
  return sessionMark();
}

/** One `beginClockAction` now, and an end that counts once however often it is called. */
export function startClockAction(): () => void {
  beginClockAction();
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    endClockAction();
  };
}

// ---- native idle state ----

export type HookState = 'healthy' | 'repairing' | 'failed' | string;

export interface IdleReading {
  idleSeconds: number;
  hookState: HookState;
  genuineSeen: boolean;
}

let idleStateMissing = false;
let sessionForeignMissing = false;

function nonNegative(n: unknown): number {
  return typeof n === 'number' && Number.isFinite(n) ? Math.max(0, n) : 0;
}

/** The native idle time in seconds; throws when the command fails. */
export async function readIdleTime(): Promise<number> {
  return nonNegative(await invoke<unknown>('get_idle_time'));
}

/**
 * The native idle state. A build without `get_idle_state` is remembered and served by
 * `get_idle_time` from then on (hooks taken as healthy, genuine input as seen).
 */
export async function readIdleState(): Promise<IdleReading> {
  if (!idleStateMissing) {
    try {
      const s = await invoke<Partial<IdleReading> | null>('get_idle_state');
      if (s && typeof s.idleSeconds === 'number' && Number.isFinite(s.idleSeconds)) {
        return {
          idleSeconds: Math.max(0, s.idleSeconds),
          hookState: typeof s.hookState === 'string' ? s.hookState : 'healthy',
          genuineSeen: typeof s.genuineSeen === 'boolean' ? s.genuineSeen : true,
        };
      }
    } catch (err) {
      if (err instanceof TypeError) throw err;
      if (isMissingCommandError(err)) idleStateMissing = true;
    }
  }
  return { idleSeconds: await readIdleTime(), hookState: 'healthy', genuineSeen: true };
}

// ---- pushes to the native side ----

export async function setSessionForeign(foreign: boolean): Promise<void> {
  if (sessionForeignMissing) return;
  try {
    await invoke('set_session_foreign', { foreign });
  } catch (err) {
    if (err instanceof TypeError || isMissingCommandError(err)) sessionForeignMissing = true;
  }
}

/** A task key less its "project:" prefix: the id that REST paths take. */
export function realTaskId(key: string): string {
  return key.startsWith('project:') ? key.slice('project:'.length) : key;
}

export async function pushActiveTask(taskId: string | null): Promise<void> {
  try {
    await invoke('set_active_task', { taskId });
  } catch {
    /* ignored */
  }
}

export function notifyTray(text: string): void {
  invoke('update_tray_tooltip', { text }).catch(() => {});
}

export async function bringAppToFront(): Promise<void> {
  useWindowModeStore.getState().requestFullWindow();
  try {
    await invoke('bring_to_front');
  } catch {
    /* ignored */
  }
}

// ---- the page's own keep-alive ----

const KEEPALIVE_OK_MS = 240_000;
const KEEPALIVE_RETRY_MS = 60_000;
let keepAliveNextAt = 0;
let keepAliveBusy = false;
let keepAliveSummary = '';

export async function rendererKeepAlive(foreign: boolean): Promise<void> {
  if (!userAgentIsWindows() && !foreign) return;
  if (keepAliveBusy || Date.now() < keepAliveNextAt) return;
  keepAliveBusy = true;
  try {
    let idle: number | undefined;
    try {
      const s = await readIdleState();
      if (s.genuineSeen) idle = Math.round(s.idleSeconds);
    } catch {
      /* sent without idle seconds */
    }
    try {
      const reply = await apiClient.post('/attendance/me/keep-alive', idle !== undefined ? { idleSeconds: idle } : {});
      keepAliveNextAt = Date.now() + KEEPALIVE_OK_MS;
      const data = (reply.data as { data?: { clockedIn?: unknown; ownedElsewhere?: unknown } } | null)?.data;
      const summary = `ok clockedIn=${String(data?.clockedIn)} ownedElsewhere=${data?.ownedElsewhere === true}`;
      if (summary !== keepAliveSummary) {
        rendererLog('info', `renderer keep-alive ${summary} (idle=${idle ?? '-'}s foreign=${foreign})`);
        keepAliveSummary = summary;
      }
    } catch (err) {
      keepAliveNextAt = Date.now() + KEEPALIVE_RETRY_MS;
      keepAliveSummary = 'failed';
      const e = err as AxiosError<{ message?: string }>;
      const message = e.response?.data?.message || e.message || '-';
      rendererLog('warn', `renderer keep-alive failed (status=${e.response?.status ?? 'network'} message=${message})`);
    }
  } finally {
    keepAliveBusy = false;
  }
}

/** Tests begin each case as a fresh page load. */
export function resetIdleModuleState(): void {
  inFlight = 0;
  generation = 0;
  idleStateMissing = false;
  sessionForeignMissing = false;
  keepAliveNextAt = 0;
  keepAliveBusy = false;
  keepAliveSummary = '';
  useIdleStore.setState({ idleSeconds: 0, lastCheckedAt: Date.now(), idleClockOut: false });
}
