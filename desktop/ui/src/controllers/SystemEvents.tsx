import { useEffect } from 'react';
import { listen, type Unlisten } from '../shell';
import { rendererLog } from '../lib/log';
import { readLocal, removeLocal, writeLocal } from '../api/storage';
import { hasReply, useClockStore } from '../stores/clock';
import {
  beginClockAction,
  bringAppToFront,
  bumpClockGeneration,
  currentSession,
  endClockAction,
  IDLE_KEYS,
  markAutoClockOut,
  readIdleTime,
  recordLastActive,
  useIdleStore,
} from '../stores/idle';
import { useTaskTimerStore } from '../stores/taskTimer';
import { settleAutoClockOut } from './deps';
import { autoClockOutUnderWay, runAutoClockOut } from './autoClockOutGuard';

// Turns screen locks, sleeps and the native watchdog's own clock-outs into attendance
// corrections. A lock or a sleep of 10 minutes clocks out as of the last activity before it.

export const LOCK_GRACE_MS = 600_000;
export const AWAY_MS = 600_000;
const MIN_BACKDATE_MS = 60_000;
const MAX_BACKDATE_MS = 23 * 60 * 60 * 1000;
export const TICK_MS = 30_000;
const DIVERGENCE_MS = 30_000;
const LATE_MS = 90_000;
const RECORD_VALID_MS = 120_000;
const SUSPEND_READ_MS = 5_000;

export interface IdleSample {
  wall: number;
  perf: number;
  activeAt: number;
  gapBefore: number;
}

export interface SleepRecord {
  activeAt: number;
  at: number;
  basis: string;
  confirmedAt: number | null;
}

export type AbsenceSource = 'lock' | 'suspend';

interface PageValues {
  sessionStart: { perf: number; wall: number } | null;
  sessionCounter: number;
  sample: IdleSample | null;
  pending: SleepRecord | null;
  used: SleepRecord | null;
  usedAt: number;
  lastSuspend: number;
  lockNumber: number;
  lockTimer: ReturnType<typeof setTimeout> | null;
  retry: AbsenceRetry | null;
}

/** A lock or sleep clock-out that found no network, waiting to be tried once more. */
interface AbsenceRetry {
  source: AbsenceSource;
  anchor: number;
  sessionCounter: number;
  tried: boolean;
}

function freshValues(): PageValues {
  return {
    sessionStart: null,
    sessionCounter: 0,
    sample: null,
    pending: null,
    used: null,
    usedAt: 0,
    lastSuspend: 0,
    lockNumber: 0,
    lockTimer: null,
    retry: null,
  };
}

let page = freshValues();

/** Tests begin each case as a fresh page load. */
export function resetSystemEventsState(): void {
  if (page.lockTimer) clearTimeout(page.lockTimer);
  page = freshValues();
}

const perfNow = () => performance.now();
const iso = (ms: number) => new Date(ms).toISOString();

export function lastActiveOrNow(): number {
  const v = Number(readLocal(IDLE_KEYS.lastActiveAt));
  return Number.isFinite(v) && v > 0 ? v : Date.now();
}

export function startSessionClock(): void {
  page.sessionStart = { perf: perfNow(), wall: Date.now() };
  page.sessionCounter += 1;
  page.pending = null;
  page.used = null;
  page.sample = null;
}

export function clearSessionClock(): void {
  page.sessionStart = null;
}

/** The earliest moment of the current session as this app saw it, or null. */
export function sessionFloor(): number | null {
  const s = page.sessionStart;
  if (!s) return null;
  const now = Date.now();
  return now - Math.max(0, perfNow() - s.perf, now - s.wall);
}

/** The wall clock ran on while the page's monotonic clock stood still: a sleep. */
export function clocksDiverged(sample: IdleSample, wall: number, perf: number): boolean {
  const r = perf - sample.perf;
  return wall - sample.wall - r > DIVERGENCE_MS && r <= MIN_BACKDATE_MS;
}

export function detectSleepFromClocks(wall: number, perf: number): void {
  const sample = page.sample;
  if (!sample || !clocksDiverged(sample, wall, perf)) return;
  if (page.used && page.used.at >= sample.wall) return;
  if (page.pending && page.pending.at >= sample.wall) {
    if (page.pending.confirmedAt === null) page.pending.confirmedAt = wall;
    return;
  }
  page.pending = {
    activeAt: sample.activeAt,
    at: sample.wall,
    basis: 'last sample before the sleep (clock divergence)',
    confirmedAt: wall,
  };
}

export function noteIdleSample(wall: number, activeAt: number): void {
  const gap = page.sample ? wall - page.sample.wall : 0;
  const perf = perfNow();
  detectSleepFromClocks(wall, perf);
  const p = page.pending;
  if (p && p.confirmedAt === null && wall > p.at) {
    if (gap > LATE_MS) p.confirmedAt = wall;
    else if (wall - p.at > MIN_BACKDATE_MS) page.pending = null;
  }
  page.sample = { wall, perf, activeAt, gapBefore: gap };
}

/** Notes the pre-sleep activity at a suspend; returns the text for the log. */
export function noteSuspending(): string {
  const wall = Date.now();
  const perf = perfNow();
  page.lastSuspend = wall;
  const p = page.pending;
  if (p && p.confirmedAt !== null && wall - p.confirmedAt <= RECORD_VALID_MS) return 'kept (sleep already detected)';
  page.pending = null;
  const sample = page.sample;
  if (sample && wall - sample.wall <= MIN_BACKDATE_MS && sample.gapBefore <= LATE_MS && !clocksDiverged(sample, wall, perf)) {
    const record: SleepRecord = { activeAt: sample.activeAt, at: wall, basis: 'idle sample at suspend', confirmedAt: null };
    page.pending = record;
    readIdleTime().then(
      (idle) => {
        const now = Date.now();
        if (page.pending === record && now - wall <= SUSPEND_READ_MS && perfNow() - perf <= SUSPEND_READ_MS) {
          record.activeAt = now - idle * 1000;
          record.basis = 'system idle at suspend';
        }
      },
      () => {},
    );
    return `captured (active ${Math.round((wall - sample.activeAt) / 1000)}s ago)`;
  }
  detectSleepFromClocks(wall, perf);
  return page.pending ? 'late event — sleep detected from clocks' : 'no steady sample — resume will use system idle';
}

/** The sleep this wake follows, once per record (a resume and a late tick of one wake share it). */
export function takeSleepRecord(): SleepRecord | null {
  const now = Date.now();
  detectSleepFromClocks(now, perfNow());
  const p = page.pending;
  if (p) {
    page.pending = null;
    const fresh =
      p.confirmedAt !== null
        ? now - p.confirmedAt <= RECORD_VALID_MS
        : !page.sample || page.sample.wall <= p.at || now - p.at <= MIN_BACKDATE_MS;
    if (p.activeAt <= now && fresh) {
      page.used = p;
      page.usedAt = now;
      return p;
    }
  }
  if (page.used && now - page.usedAt <= RECORD_VALID_MS) return page.used;
  page.used = null;
  return null;
}

/**
 * Clocks out as of `anchor` after a lock or a sleep, with the task and arming bookkeeping, unless
 * another automatic clock-out of the page (the idle countdown's, or one of these) is under way: that
 * one is waited for and nothing is sent. One that cannot reach the service (right after a wake the
 * network is often still coming back) is tried once more, with the same anchor, when a status read
 * is answered again.
 */
export async function clockOutForAbsence(source: AbsenceSource, anchor: number): Promise<void> {
  if (!useClockStore.getState().isClockedIn) return;
  await runAutoClockOut(`[SystemEvents] ${source}:`, () => closeForAbsence(source, anchor));
}

async function closeForAbsence(source: AbsenceSource, anchor: number): Promise<void> {
  if (useClockStore.getState().foreignSession) {
    rendererLog('info', `[SystemEvents] ${source}: session is active on another device — no clock-out from this computer`);
    return;
  }
  const now = Date.now();
  const floor = sessionFloor();
  const at = Math.min(now, Math.max(anchor, now - MAX_BACKDATE_MS, floor ?? -Infinity));
  if (now - at < MIN_BACKDATE_MS) {
    rendererLog('info', `[SystemEvents] ${source}: only ${Math.round((now - at) / 1000)}s to backdate within this session — no clock-out`);
    return;
  }
  const session = currentSession();
  beginClockAction();
  try {
    useClockStore.setState({ workedFreezeMs: at });
    const idle = Math.max(0, Math.round((now - at) / 1000));
    rendererLog(
      'warn',
      `[SystemEvents] ${source} → clock-out, idle ${idle}s (anchor=${iso(anchor)} floor=${floor !== null ? iso(floor) : '-'})`,
    );
    let closed = false;
    let unreachable = false;
    try {
      closed = await useClockStore.getState().clockOut({ idleSeconds: idle, source, reason: source });
    } catch (err) {
      console.error(`[SystemEvents] ${source} clock-out failed:`, err);
      unreachable = !hasReply(err);
    }
    if (unreachable && !(page.retry && page.retry.anchor === anchor)) {
      page.retry = { source, anchor, sessionCounter: page.sessionCounter, tried: false };
      rendererLog('warn', `[SystemEvents] ${source} clock-out could not reach the service — it is tried once more when the service answers`);
    }
    await settleAutoClockOut({
      closed,
      source,
      at,
      labels: { head: `[SystemEvents] ${source}`, about: `[SystemEvents] ${source}:` },
      session,
    });
    if (!useClockStore.getState().isClockedIn) await bringAppToFront();
  } finally {
    endClockAction();
  }
}

/** Tries a clock-out that found no network once more, as soon as a status read is answered. */
async function retryAbsenceClockOut(): Promise<void> {
  const r = page.retry;
  if (!r || r.tried || autoClockOutUnderWay()) return;
  const clock = useClockStore.getState();
  if (!clock.isClockedIn || page.sessionCounter !== r.sessionCounter) {
    page.retry = null;
    return;
  }
  if ((await clock.fetchStatus()) !== true) return;
  if (page.retry !== r || r.tried || !useClockStore.getState().isClockedIn) return;
  r.tried = true;
  rendererLog('info', `[SystemEvents] the service answers again — ${r.source} clock-out tried once more (anchor=${iso(r.anchor)})`);
  await clockOutForAbsence(r.source, r.anchor);
}

function cancelLockTimer(): boolean {
  if (!page.lockTimer) return false;
  clearTimeout(page.lockTimer);
  page.lockTimer = null;
  return true;
}

async function onLocked(): Promise<void> {
  page.lockNumber += 1;
  const mine = page.lockNumber;
  cancelLockTimer();
  let anchor: number;
  try {
    anchor = Date.now() - (await readIdleTime()) * 1000;
  } catch {
    anchor = lastActiveOrNow();
  }
  if (page.lockNumber !== mine) return;
  const floor = sessionFloor();
  if (floor !== null && floor > anchor) anchor = floor;
  const session = page.sessionCounter;
  rendererLog('info', `[SystemEvents] locked — clock-out in 10 min unless unlocked (anchor=${iso(anchor)})`);
  page.lockTimer = setTimeout(() => {
    page.lockTimer = null;
    if (page.sessionCounter !== session) {
      rendererLog('info', '[SystemEvents] lock exceeded grace, but a different session started meanwhile — no clock-out');
      return;
    }
    void clockOutForAbsence('lock', anchor);
  }, LOCK_GRACE_MS);
}

function onUnlocked(): void {
  page.lockNumber += 1;
  if (cancelLockTimer()) rendererLog('info', '[SystemEvents] unlocked within grace — pending lock clock-out cancelled');
  if (useClockStore.getState().isClockedIn) useClockStore.setState({ workedFreezeMs: null });
  useIdleStore.getState().setIdle(0);
}

async function onResumed(): Promise<void> {
  const fallback = lastActiveOrNow();
  const record = takeSleepRecord();
  let lastActive: number;
  let basis: string;
  if (record) {
    lastActive = record.activeAt;
    basis = record.basis;
  } else {
    try {
      lastActive = Date.now() - (await readIdleTime()) * 1000;
      basis = 'system idle after wake';
    } catch {
      lastActive = fallback;
      basis = 'last-active fallback';
    }
  }
  const now = Date.now();
  const away = Math.round((now - lastActive) / 1000);
  const clockedIn = useClockStore.getState().isClockedIn;
  if (clockedIn && now - lastActive >= AWAY_MS) {
    rendererLog('info', `[SystemEvents] resumed — away ${away}s (${basis})`);
    useIdleStore.getState().setIdle(0);
    await clockOutForAbsence('suspend', lastActive);
    return;
  }
  if (!autoClockOutUnderWay() && clockedIn) {
    useClockStore.setState({ workedFreezeMs: null });
    rendererLog('info', `[SystemEvents] resumed — not away (${away}s, ${basis}), session continues`);
  }
  useIdleStore.getState().setIdle(0);
}

function onNativeClockedOut(payload: unknown): void {
  const p = (payload ?? {}) as { clockedOutAt?: unknown; stoppedTaskId?: unknown };
  const clockedOutAt = typeof p.clockedOutAt === 'string' && p.clockedOutAt ? p.clockedOutAt : null;
  bumpClockGeneration();
  useTaskTimerStore.getState().clearActiveTimer();
  // The guard stopped the task named to it; a Start whose reply was lost may run all the same.
  void useTaskTimerStore.getState().stopRunningTimer().catch(() => null);
  // The employee's own clock-out of this session already reached the page (its request met the
  // guard's close): the session stays closed by hand, and nothing is armed.
  if (!useClockStore.getState().isClockedIn && readLocal(IDLE_KEYS.lastClockOutSource) === 'manual') {
    rendererLog('info', `[SystemEvents] native watchdog clocked out @ ${clockedOutAt ?? '-'} after the employee's own clock-out — auto clock-in stays off`);
    removeLocal(IDLE_KEYS.autoStoppedTaskId);
    void useClockStore.getState().fetchStatus();
    return;
  }
  rendererLog('info', `[SystemEvents] native watchdog clocked out @ ${clockedOutAt ?? '-'} — auto clock-in armed`);
  if (typeof p.stoppedTaskId === 'string' && p.stoppedTaskId) writeLocal(IDLE_KEYS.autoStoppedTaskId, p.stoppedTaskId);
  else removeLocal(IDLE_KEYS.autoStoppedTaskId);
  const parsed = clockedOutAt ? Date.parse(clockedOutAt) : NaN;
  const at = Number.isFinite(parsed) ? parsed : Date.now();
  useClockStore.setState({
    isClockedIn: false,
    clockInTime: null,
    clockInMs: null,
    workedFreezeMs: at,
    loading: false,
    lateMinutes: null,
    serverClosedNotice: null,
    foreignSession: false,
  });
  markAutoClockOut('idle', at);
  void useClockStore.getState().fetchStatus();
  void bringAppToFront();
}

interface TickState {
  prev: number;
  lastActiveBefore: number;
}

async function lateTick(t: TickState): Promise<void> {
  const now = Date.now();
  const lateness = now - t.prev - TICK_MS;
  const before = t.lastActiveBefore;
  t.prev = now;
  t.lastActiveBefore = lastActiveOrNow();
  if (lateness <= LATE_MS || !useClockStore.getState().isClockedIn) return;
  const gap = Math.round(lateness / 1000);
  const record = takeSleepRecord();
  if (record && page.lastSuspend >= record.at - MIN_BACKDATE_MS) {
    if (now - record.activeAt > AWAY_MS) {
      rendererLog(
        'info',
        `[SystemEvents] late tick (gap ${gap}s) after a sleep — away ${Math.round((now - record.activeAt) / 1000)}s (${record.basis}) — clock out`,
      );
      await clockOutForAbsence('suspend', record.activeAt);
    }
    return;
  }
  if (now - before <= AWAY_MS) return;
  let idleMs: number;
  try {
    idleMs = (await readIdleTime()) * 1000;
  } catch {
    idleMs = Infinity;
  }
  if (idleMs >= AWAY_MS) {
    rendererLog('info', `[SystemEvents] late tick (gap ${gap}s) confirmed by system idle — clock out`);
    await clockOutForAbsence('suspend', before);
  }
  // Otherwise a hidden window was throttled; the user is here.
}

export function SystemEvents(): null {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const clockInTime = useClockStore((s) => s.clockInTime);

  useEffect(() => {
    if (isClockedIn) {
      recordLastActive(Date.now());
      startSessionClock();
    } else {
      clearSessionClock();
    }
  }, [isClockedIn, clockInTime]);

  useEffect(
    () =>
      useIdleStore.subscribe((s, prev) => {
        const activeAt = s.lastCheckedAt - s.idleSeconds * 1000;
        recordLastActive(activeAt);
        if (s.lastCheckedAt !== prev.lastCheckedAt) noteIdleSample(s.lastCheckedAt, activeAt);
      }),
    [],
  );

  useEffect(() => {
    let gone = false;
    const offs: Unlisten[] = [];
    const handlers: [string, (payload: unknown) => void][] = [
      ['system://locked', () => void onLocked()],
      ['system://unlocked', onUnlocked],
      ['system://suspending', () =>
        rendererLog('info', `[SystemEvents] suspending — deferring to resume; pre-sleep activity ${noteSuspending()}`)],
      ['system://resumed', () => void onResumed()],
      ['system://native-clocked-out', onNativeClockedOut],
    ];
    Promise.all(handlers.map(([name, fn]) => listen(name, fn))).then(
      (list) => (gone ? list.forEach((off) => off()) : offs.push(...list)),
      (err: unknown) => console.warn('[SystemEvents] cannot listen to the system events:', err),
    );
    const tick: TickState = { prev: Date.now(), lastActiveBefore: lastActiveOrNow() };
    const timer = setInterval(() => {
      void lateTick(tick);
      void retryAbsenceClockOut();
    }, TICK_MS);
    return () => {
      gone = true;
      offs.forEach((off) => off());
      page.lockNumber += 1;
      cancelLockTimer();
      page.retry = null;
      clearInterval(timer);
    };
  }, []);

  return null;
}
