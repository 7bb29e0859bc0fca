import { useEffect, useRef, useState } from 'react';
import { create } from 'zustand';
import type { AxiosError } from 'axios';
import apiClient, { pushNativeAuthContext } from '../api/client';
import { removeLocal, writeLocal } from '../api/storage';
import { IS_TAMSEL_BUILD } from '../api/config';
import { invokeQuiet, rendererLog } from '../lib/log';
import { userAgentIsMac } from '../lib/platform';
import { localDateKey } from '../lib/format';
import { useSecondTicker } from '../lib/ticker';
import { isCurrentSession, sessionMark } from '../lib/sessionMark';
import {
  clockErrorText,
  closedSessionNotice,
  lateMinutesFor,
  openSessionClockIn,
  serverTimeMs,
  shiftLengthHours,
  type ShiftRecord,
  type TodayRecord,
} from '../lib/attendance';
import {
  clearAutoClockOut,
  clockActionInFlight,
  clockGeneration,
  IDLE_KEYS,
  markManualClockOut,
  recordLastActive,
  rendererKeepAlive,
  setSessionForeign,
  startClockAction,
  useIdleStore,
} from './idle';
import { closeInactivityPeriod, syncInactivityPeriods } from './inactivity';
import { useHelperGateStore, useUpdateRequiredStore } from './gates';
import { useTaskTimerStore } from './taskTimer';
import { waitAtMost } from '../api/wait';

// The web interface's record of the employee's attendance.

export interface DayRow {
  date: string;
  clock_in: string | null;
  clock_out: string | null;
  total_hours: number;
  status: string;
  regularized_hours: number;
  regularization_last_approved_at: string | null;
}

export interface ScheduleRow {
  date: string;
  isOff: boolean;
  expectedHours: number;
}

export interface ClockOutOptions {
  source?: string;
  reason?: string;
  idleSeconds?: number;
  clockedOutAt?: string;
  /** The limit of the position read (a way out's own, shorter than the ordinary 6 s). */
  positionMs?: number;
}

export interface ClockFields {
  isClockedIn: boolean;
  clockInTime: string | null;
  clockInMs: number | null;
  firstClockInMs: number | null;
  todayHours: number;
  todayRegularizedHours: number;
  workedFreezeMs: number | null;
  liveElapsedSec: number;
  loading: boolean;
  lateMinutes: number | null;
  shift: ShiftRecord | null;
  weeklyStats: DayRow[];
  weekSchedule: ScheduleRow[];
  error: string | null;
  serverClosedNotice: string | null;
  foreignSession: boolean;
}

interface ClockState extends ClockFields {
  dismissServerClosedNotice(): void;
  fetchShiftAndStats(): Promise<void>;
  /** Reads today's record and adopts it; true when the service answered, false when it could not be reached. */
  fetchStatus(): Promise<boolean | void>;
  clockIn(): Promise<void>;
  clockOut(options?: ClockOutOptions): Promise<boolean>;
}

/** Every field at its initial value but `liveElapsedSec` (what a session end resets). */
export function clockInitialFields(): Omit<ClockFields, 'liveElapsedSec'> {
  return {
    isClockedIn: false,
    clockInTime: null,
    clockInMs: null,
    firstClockInMs: null,
    todayHours: 0,
    todayRegularizedHours: 0,
    workedFreezeMs: null,
    loading: false,
    lateMinutes: null,
    shift: null,
    weeklyStats: [],
    weekSchedule: [],
    error: null,
    serverClosedNotice: null,
    foreignSession: false,
  };
}

// ---- page values beside the store ----

let refusedSessionMark: string | null = null;
let alreadyClosedReason: string | null = null;

export function markSessionRefusedHere(): void {
  refusedSessionMark = useClockStore.getState().clockInTime;
  useClockStore.setState({ foreignSession: true });
  void setSessionForeign(true);
}

export function takeAlreadyClosedReason(): string | null {
  const r = alreadyClosedReason;
  alreadyClosedReason = null;
  return r;
}

export function resetClockModuleState(): void {
  refusedSessionMark = null;
  alreadyClosedReason = null;
  clockInsInFlight.clear();
  signingOut = null;
}

// Clock-ins waiting for their reply. A way out lets them land first (within a limit), so that it
// closes the session they open along with the rest. From the moment a sign-out begins, every
// clock-in of that session is handed the session's tokens, in memory only: one not yet sent is
// not sent, and one that lands, at any time, closes what it opened with them.

/** The tokens of a signed-out session, kept only for the clock-out of a clock-in still in flight. */
export interface EndedSessionAuth {
  accessToken: string;
  tenantId: string | null;
}

interface ClockInInFlight {
  landed: Promise<void>;
  closeWith: EndedSessionAuth | null;
}

const clockInsInFlight = new Set<ClockInInFlight>();

/** The session a sign-out is ending (its mark) and its tokens, for clock-ins it has not seen yet. */
let signingOut: { mark: number; auth: EndedSessionAuth } | null = null;

/** How long a way out waits for a clock-in in flight to land. */
export const CLOCK_IN_LAND_MS = 5_000;

function trackClockIn(mark: number): { flight: ClockInInFlight; done(): void } {
  let landed!: () => void;
  const closeWith = signingOut?.mark === mark ? signingOut.auth : null;
  const flight: ClockInInFlight = { landed: new Promise<void>((resolve) => (landed = resolve)), closeWith };
  clockInsInFlight.add(flight);
  return {
    flight,
    done: () => {
      clockInsInFlight.delete(flight);
      flight.closeWith = null;
      landed();
    },
  };
}

/** Waits, at most `limitMs`, for every clock-in in flight to land; true when none is left in flight. */
export async function clockInsLanded(limitMs = CLOCK_IN_LAND_MS): Promise<boolean> {
  if (clockInsInFlight.size === 0) return true;
  const all = Promise.all([...clockInsInFlight].map((f) => f.landed)).then(() => true);
  return (await waitAtMost(all, limitMs)) === true;
}

/** True when a session is open, or a clock-in still in flight after `limitMs` may open one. */
export async function clockedInOnceClockInsLand(limitMs = CLOCK_IN_LAND_MS): Promise<boolean> {
  return !(await clockInsLanded(limitMs)) || useClockStore.getState().isClockedIn;
}

/**
 * A sign-out of the current session begins: every clock-in of it, in flight now or started
 * later, closes what it opens with `auth` (the sign-out may update the token it holds).
 */
export function closeClockInsWhenLanded(auth: EndedSessionAuth): void {
  signingOut = { mark: sessionMark(), auth };
  for (const flight of clockInsInFlight) flight.closeWith = auth;
}

/** A clock-in answered after its sign-out began: the session it may have opened is closed at once. */
function closeLateClockIn(flight: ClockInInFlight, mayBeOpen: boolean): void {
  const auth = flight.closeWith;
  flight.closeWith = null;
  if (!auth?.accessToken || !mayBeOpen) return;
  rendererLog('info', 'clockIn: answered after its sign-out began — closing the session it opened');
  const headers: Record<string, string> = { Authorization: `Bearer ${auth.accessToken}` };
  if (auth.tenantId) headers['x-tenant-id'] = auth.tenantId;
  void apiClient.post('/attendance/me/clock-out', undefined, { timeout: 5_000, headers }).catch(() => undefined);
}

/** True (and logged) when the session `mark` was taken in has ended: the reply is not kept. */
function sessionEnded(mark: number, what: string): boolean {
  if (isCurrentSession(mark)) return false;
  rendererLog('info', `${what}: answered after its session ended — nothing kept`);
  return true;
}

// ---- helpers ----

type ReplyError = AxiosError<{ message?: unknown; code?: unknown; error_code?: unknown; details?: unknown }>;

function replyMessage(err: unknown): string | undefined {
  const m = (err as ReplyError)?.response?.data;
  return m && typeof m === 'object' && typeof m.message === 'string' ? m.message : undefined;
}

function replyCode(err: unknown): string | undefined {
  const d = (err as ReplyError)?.response?.data;
  if (!d || typeof d !== 'object') return undefined;
  return typeof d.code === 'string' ? d.code : typeof d.error_code === 'string' ? d.error_code : undefined;
}

/** The request reached the service: a reply came, whatever its status. */
export function hasReply(err: unknown): boolean {
  return !!(err as ReplyError)?.response;
}

function statusOf(err: unknown): string {
  return String((err as ReplyError)?.response?.status ?? 'network');
}

function messageForLog(err: unknown): string {
  return replyMessage(err) || (err as Error)?.message || '-';
}

/** A clock-out refused because the open session belongs to another device. */
export function isSessionOwnedElsewhereError(err: unknown): boolean {
  const r = (err as ReplyError)?.response;
  if (!r || r.status !== 409) return false;
  const d = r.data;
  if (d && typeof d === 'object' && (d.code === 'SESSION_OWNED_BY_OTHER_DEVICE' || d.error_code === 'SESSION_OWNED_BY_OTHER_DEVICE')) return true;
  try {
    return JSON.stringify(d ?? '').includes('SESSION_OWNED_BY_OTHER_DEVICE');
  } catch {
    return false;
  }
}

function numberOr0(v: unknown): number {
  const n = Number(v);
  return v === null || v === undefined || !Number.isFinite(n) ? 0 : n;
}

function dataOf<T>(reply: { data?: unknown }): T | undefined {
  return (reply.data as { data?: T } | null)?.data ?? undefined;
}

function hasOpenSession(record: TodayRecord | undefined): string | null {
  if (!record || !record.clock_in || record.clock_out) return null;
  return openSessionClockIn(record);
}

function pushClockStatus(clocked: boolean): void {
  void invokeQuiet('set_clock_status', { clocked });
}

/** One position fix, or nothing (no service, an error, or the time-out). */
export function readGeolocation(timeoutMs = 6000): Promise<{ lat: number; lng: number } | undefined> {
  const geo = typeof navigator !== 'undefined' ? navigator.geolocation : undefined;
  if (!geo) return Promise.resolve(undefined);
  return new Promise((resolve) => {
    let done = false;
    const finish = (v: { lat: number; lng: number } | undefined) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(v);
    };
    const timer = setTimeout(() => finish(undefined), timeoutMs);
    try {
      geo.getCurrentPosition(
        (pos) => finish({ lat: pos.coords.latitude, lng: pos.coords.longitude }),
        (err) => {
          console.warn('[geo] position unavailable:', err?.code, err?.message);
          finish(undefined);
        },
        { enableHighAccuracy: false, timeout: timeoutMs, maximumAge: 30_000 },
      );
    } catch (err) {
      console.warn('[geo] position unavailable:', err);
      finish(undefined);
    }
  });
}

/** Monday to Sunday of the current week, as the local calendar dates of this computer. */
export function weekDates(now: Date): string[] {
  const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7));
  const out: string[] = [];
  for (let i = 0; i < 7; i++) {
    out.push(localDateKey(new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i)));
  }
  return out;
}

// ---- the store ----

export const useClockStore = create<ClockState>((set, get) => ({
  ...clockInitialFields(),
  liveElapsedSec: 0,

  dismissServerClosedNotice: () => set({ serverClosedNotice: null }),

  async fetchShiftAndStats() {
    const mark = sessionMark();
    try {
      const shiftReply = await apiClient.get('/attendance/shift');
      if (!isCurrentSession(mark)) return;
      const shift = (dataOf<ShiftRecord>(shiftReply) ?? null) as ShiftRecord | null;
      set({ shift });
      const now = new Date();
      const dates = weekDates(now);
      const [from, to] = [dates[0], dates[6]];
      const logsReply = await apiClient.get(`/attendance/me/logs?from=${from}&to=${to}`);
      if (!isCurrentSession(mark)) return;
      const data = dataOf<unknown>(logsReply) as Record<string, unknown> | unknown[] | undefined;
      const logs = (Array.isArray(data) ? data : Array.isArray((data as Record<string, unknown>)?.logs) ? (data as { logs: unknown[] }).logs : []) as Record<string, unknown>[];
      const schedule = new Map<string, Record<string, unknown>>();
      const holidays = new Set<string>();
      if (data && !Array.isArray(data)) {
        for (const e of (Array.isArray(data.shift_schedule) ? data.shift_schedule : []) as Record<string, unknown>[]) {
          if (e && typeof e.date === 'string') schedule.set(e.date.slice(0, 10), e);
        }
        for (const h of (Array.isArray(data.holidays) ? data.holidays : []) as Record<string, unknown>[]) {
          if (h && typeof h.date === 'string') holidays.add(h.date.slice(0, 10));
        }
      }
      const ownLength = shift ? shiftLengthHours(shift) : 0;
      const weeklyStats: DayRow[] = [];
      const weekSchedule: ScheduleRow[] = [];
      for (const date of dates) {
        const log = logs.find((l) => l && typeof l.date === 'string' && l.date.startsWith(date));
        weeklyStats.push({
          date,
          clock_in: (log?.clock_in as string) ?? null,
          clock_out: (log?.clock_out as string) ?? null,
          total_hours: numberOr0(log?.total_hours),
          status: typeof log?.status === 'string' ? log.status : 'absent',
          regularized_hours: numberOr0(log?.regularized_hours),
          regularization_last_approved_at: (log?.regularization_last_approved_at as string) ?? null,
        });
        const entry = schedule.get(date);
        const isOff = entry?.isOff === true || holidays.has(date);
        let expected = 0;
        if (!isOff) {
          expected = entry?.startTime && entry?.endTime
            ? shiftLengthHours({ start_time: String(entry.startTime), end_time: String(entry.endTime), break_minutes: Number(entry.breakMinutes) || 0 })
            : ownLength;
          if (!(expected > 0)) expected = ownLength > 0 ? ownLength : 0;
        }
        weekSchedule.push({ date, isOff, expectedHours: expected });
      }
      set({ weeklyStats, weekSchedule });
    } catch {
      /* the next read tries again */
    }
  },

  async fetchStatus() {
    const gen = clockGeneration();
    const mark = sessionMark();
    let record: TodayRecord | undefined;
    try {
      const reply = await apiClient.get('/attendance/me/today');
      record = dataOf<TodayRecord>(reply);
    } catch {
      return false;
    }
    // A sign-out does not move the clock generation: the reply of an ended session is dropped here.
    if (!isCurrentSession(mark)) return false;
    if (clockGeneration() !== gen) return true;
    const before = get();
    const openClockIn = hasOpenSession(record);
    if (record && openClockIn) {
      const clockInMs = serverTimeMs(openClockIn);
      const firstClockInMs = serverTimeMs(record.clock_in ?? undefined);
      const lateMinutes = lateMinutesFor(record, before.shift, record.clock_in);
      const unownedHere = record.session_unowned === true && refusedSessionMark === openClockIn;
      if (!unownedHere) refusedSessionMark = null;
      const foreign = record.session_owned_elsewhere === true || unownedHere;
      set({
        isClockedIn: true,
        clockInTime: openClockIn,
        clockInMs,
        firstClockInMs,
        todayHours: numberOr0(record.total_hours),
        todayRegularizedHours: numberOr0(record.regularized_hours),
        lateMinutes,
        foreignSession: foreign,
        ...(before.isClockedIn ? {} : { serverClosedNotice: null }),
      });
      if (!before.isClockedIn) {
        rendererLog('info', `fetchStatus: server reports an open session (clock_in=${openClockIn}) — adopting it`);
      }
      if (foreign !== before.foreignSession) {
        rendererLog(
          'warn',
          `fetchStatus: session_owned_elsewhere=${foreign} — idle/lock corrections ${foreign ? 'paused' : 'resumed'} on this computer`,
        );
      }
      pushClockStatus(true);
      void setSessionForeign(foreign);
      void pushNativeAuthContext();
      void rendererKeepAlive(foreign);
      return true;
    }

    const closedElsewhere = before.isClockedIn && !before.loading && !clockActionInFlight();
    let notice: { text: string; reason: string | null } | null = null;
    if (closedElsewhere) {
      notice = record?.session_abandoned === true || (record?.clock_in && !record.clock_out)
        ? { text: 'Your last session was never clocked out — ask HR to regularize it', reason: 'abandoned' }
        : closedSessionNotice(record?.sessions);
    }
    set({
      isClockedIn: false,
      clockInTime: null,
      clockInMs: null,
      todayHours: numberOr0(record?.total_hours),
      foreignSession: false,
      ...(notice ? { serverClosedNotice: notice.text } : {}),
    });
    if (notice) {
      clearAutoClockOut();
      rendererLog(
        'warn',
        `fetchStatus: session closed outside this app (close_reason=${notice.reason ?? 'null'}) — "${notice.text}"; auto clock-in not armed`,
      );
    }
    pushClockStatus(false);
    void setSessionForeign(false);
    const tasks = useTaskTimerStore.getState();
    if (tasks.activeTaskId) void tasks.fetchActiveTimer();
    return true;
  },

  async clockIn() {
    // What lands after a sign-out or a session end belongs to nobody; a sign-out lets the
    // clock-in land first and closes what it opened.
    const mark = sessionMark();
    const ended = () => sessionEnded(mark, 'clockIn');
    if (userAgentIsMac() && IS_TAMSEL_BUILD) {
      const gate = useHelperGateStore.getState();
      const available = gate.available ?? (await gate.checkHelper());
      if (ended()) return;
      if (available === false) {
        set({
          loading: false,
          error: 'Administrator approval is required before you can start tracking. Grant access, then try again.',
        });
        return;
      }
    }
    set({ loading: true, error: null });
    const end = startClockAction();
    const { flight, done: landed } = trackClockIn(mark);
    // A sign-out of this session has begun: what this clock-in opens is closed, never adopted.
    const signedOut = () => ended() || flight.closeWith !== null;
    let sent = false;
    try {
      const position = await readGeolocation();
      if (signedOut()) return;
      rendererLog('info', 'clockIn: requesting');
      sent = true;
      const reply = await apiClient.post('/attendance/me/clock-in', position ? { lat: position.lat, lng: position.lng } : undefined);
      if (signedOut()) {
        closeLateClockIn(flight, true);
        return;
      }
      const data = dataOf<{ clock_in?: string }>(reply);
      const clockInTime = data?.clock_in || new Date().toISOString();
      const parsed = serverTimeMs(clockInTime);
      const now = Date.now();
      set({
        isClockedIn: true,
        clockInTime,
        clockInMs: now,
        firstClockInMs: parsed,
        workedFreezeMs: null,
        loading: false,
        lateMinutes: lateMinutesFor(data as TodayRecord | undefined, get().shift, clockInTime),
        serverClosedNotice: null,
        foreignSession: false,
      });
      pushClockStatus(true);
      void setSessionForeign(false);
      void pushNativeAuthContext();
      removeLocal(IDLE_KEYS.autoStoppedTaskId);
      clearAutoClockOut();
      recordLastActive(now);
      closeInactivityPeriod(0);
      rendererLog('info', `clockIn: session open (server clock_in=${clockInTime})`);
      end();
      void get().fetchStatus();
      void get().fetchShiftAndStats();
    } catch (err) {
      if (signedOut()) {
        // Lost on the way back, or refused because a session was open: one may be open now.
        if (sent) closeLateClockIn(flight, !hasReply(err) || replyMessage(err) === 'Already clocked in');
        return;
      }
      if (replyMessage(err) === 'Already clocked in') {
        set({ isClockedIn: true, loading: false, error: null, serverClosedNotice: null });
        pushClockStatus(true);
        clearAutoClockOut();
        recordLastActive(Date.now());
        rendererLog('info', 'clockIn: server says already clocked in — adopting the open session');
        end();
        void get().fetchStatus();
        return;
      }
      if (!hasReply(err)) {
        await get().fetchStatus();
        if (ended()) return;
        if (get().isClockedIn) {
          set({ loading: false, error: null, serverClosedNotice: null });
          clearAutoClockOut();
          recordLastActive(Date.now());
          rendererLog('info', 'clockIn: request failed in transit but the session is open — adopting it');
          return;
        }
      }
      const code = replyCode(err);
      if (code === 'DESKTOP_UPDATE_REQUIRED' || code === 'DESKTOP_VERSION_UNKNOWN') {
        const details = ((err as ReplyError).response?.data?.details ?? {}) as Record<string, unknown>;
        const text = (v: unknown) => (typeof v === 'string' ? v : '');
        rendererLog(
          'error',
          `clockIn: refused — app version ${text(details.currentVersion) || '-'} is below the required ${text(details.minVersion) || '-'}`,
        );
        useUpdateRequiredStore.getState().setRequired({
          minVersion: text(details.minVersion),
          currentVersion: text(details.currentVersion),
          message: text(replyMessage(err)),
        });
        set({ loading: false, error: null });
        end();
        throw err;
      }
      rendererLog('error', `clockIn: failed (status=${statusOf(err)} message=${messageForLog(err)})`);
      set({ loading: false, error: clockErrorText(err, 'Clock-in failed') });
      end();
      throw err;
    } finally {
      end();
      landed();
    }
  },

  async clockOut(options = {}) {
    set({ loading: true, error: null });
    const source = options.source || 'manual';
    const startedAt = Date.now();
    alreadyClosedReason = null;
    const end = startClockAction();
    const summary = `source=${source} reason=${options.reason || '-'} idleSeconds=${options.idleSeconds ?? '-'}`;
    // A sign-out or a session end while this clock-out runs leaves its outcome to nobody: what
    // arrives afterwards must not touch the state of the next session.
    const mark = sessionMark();
    const ended = () => !isCurrentSession(mark);
    const dropped = () => {
      rendererLog('info', `clockOut: answered after its session ended — nothing kept (${summary})`);
      return false;
    };
    try {
      const position = await readGeolocation(options.positionMs);
      if (ended()) return dropped();
      const body: Record<string, unknown> = {};
      if (typeof options.idleSeconds === 'number') body.idleSeconds = options.idleSeconds;
      if (options.clockedOutAt) body.clockedOutAt = options.clockedOutAt;
      if (options.reason) body.reason = options.reason;
      if (position) {
        body.lat = position.lat;
        body.lng = position.lng;
      }
      rendererLog('info', `clockOut: requesting (${summary})`);
      const reply = await apiClient.post('/attendance/me/clock-out', Object.keys(body).length ? body : undefined);
      if (ended()) return dropped();
      const top = (reply.data ?? {}) as { suppressed?: unknown; suppressedReason?: unknown; data?: Record<string, unknown> };
      if (top.suppressed === true) {
        rendererLog('info', `clockOut: refused by the server (${String(top.suppressedReason || 'suppressed')}) — still clocked in (${summary})`);
        set({ loading: false, error: null });
        end();
        return false;
      }
      // The employee who clocks out by hand is at the computer: a break in progress ends at the
      // clock-out's instant and goes to the service with its end. An automatic clock-out leaves
      // it open until the employee is back.
      if (source === 'manual') closeInactivityPeriod((Date.now() - startedAt) / 1000);
      await syncInactivityPeriods();
      if (ended()) return dropped();
      set({
        isClockedIn: false,
        clockInTime: null,
        clockInMs: null,
        todayHours: numberOr0(top.data?.total_hours),
        todayRegularizedHours: numberOr0(top.data?.regularized_hours),
        loading: false,
        lateMinutes: null,
        foreignSession: false,
      });
      pushClockStatus(false);
      void setSessionForeign(false);
      if (source === 'manual') markManualClockOut(startedAt);
      else writeLocal(IDLE_KEYS.lastClockOutSource, source);
      rendererLog('info', `clockOut: closed (${summary}) total_hours=${top.data?.total_hours ?? '-'}`);
      end();
      void get().fetchShiftAndStats();
      return true;
    } catch (err) {
      if (ended()) return dropped();
      if (isSessionOwnedElsewhereError(err)) {
        rendererLog('warn', `clockOut: refused — session is active on another device (${summary})`);
        set({ loading: false, error: null });
        markSessionRefusedHere();
        end();
        await get().fetchStatus();
        throw err;
      }
      if (replyMessage(err) === 'Not clocked in') {
        rendererLog('warn', `clockOut: server says not clocked in — already closed elsewhere (${summary})`);
        // A close by the native guard may have armed the automatic clock-in meanwhile.
        if (source === 'manual') markManualClockOut(startedAt);
        set({ isClockedIn: false, clockInTime: null, clockInMs: null, loading: false, lateMinutes: null, error: null, foreignSession: false });
        pushClockStatus(false);
        void setSessionForeign(false);
        let reopened = false;
        try {
          const today = dataOf<TodayRecord>(await apiClient.get('/attendance/me/today'));
          if (ended()) return dropped();
          if (hasOpenSession(today)) {
            reopened = true;
          } else {
            const notice = closedSessionNotice(today?.sessions);
            alreadyClosedReason = notice.reason;
            set({ todayHours: numberOr0(today?.total_hours), serverClosedNotice: notice.text });
            rendererLog('warn', `clockOut: session was already closed (close_reason=${notice.reason ?? 'null'}) — "${notice.text}"`);
          }
        } catch (readErr) {
          if (ended()) return dropped();
          set({ serverClosedNotice: closedSessionNotice(undefined).text });
          rendererLog('warn', `clockOut: status read after "Not clocked in" failed (status=${statusOf(readErr)}) — close reason unknown`);
        }
        end();
        if (reopened) {
          rendererLog('info', 'clockOut: a new session is open on the server — adopting it');
          await get().fetchStatus();
        } else {
          void get().fetchShiftAndStats();
        }
        return false;
      }
      if (!hasReply(err)) {
        await get().fetchStatus();
        if (ended()) return dropped();
        if (!get().isClockedIn) {
          set({ loading: false, error: null });
          if (source === 'manual') markManualClockOut(startedAt);
          rendererLog('warn', `clockOut: request failed in transit but the session is closed — treating as closed (${summary})`);
          return true;
        }
      }
      rendererLog('error', `clockOut: failed (${summary}) status=${statusOf(err)} message=${messageForLog(err)}`);
      set({ loading: false, error: clockErrorText(err, 'Clock-out failed') });
      end();
      throw err;
    } finally {
      end();
    }
  },
}));

// ---- live session counter ----

export function liveSessionSeconds(now: number = Date.now()): number {
  const { isClockedIn, clockInMs, workedFreezeMs } = useClockStore.getState();
  if (!isClockedIn || clockInMs === null) return 0;
  let ms = now - clockInMs;
  const { idleSeconds, lastCheckedAt } = useIdleStore.getState();
  const age = (now - lastCheckedAt) / 1000;
  if (age < 15) {
    const idleNow = idleSeconds + Math.max(0, age);
    if (idleNow >= 120) ms -= idleNow * 1000;
  }
  if (workedFreezeMs !== null && workedFreezeMs > clockInMs) ms = Math.min(ms, workedFreezeMs - clockInMs);
  return Math.max(0, Math.floor(ms / 1000));
}

/** The live session seconds, counted once a second while shown (or always, with `whileHidden`). */
export function useLiveSessionSeconds({ whileHidden = false }: { whileHidden?: boolean } = {}): number {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const clockInMs = useClockStore((s) => s.clockInMs);
  const counting = isClockedIn && clockInMs !== null;
  useSecondTicker(counting, { whileHidden });
  return counting ? liveSessionSeconds() : 0;
}

/** `isClockedIn`, with a change to false shown only after 1.2 s. */
export function useDelayedClockedIn(): boolean {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const [shown, setShown] = useState(isClockedIn);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => {
    clearTimeout(timer.current);
    if (isClockedIn) {
      setShown(true);
      return;
    }
    timer.current = setTimeout(() => setShown(false), 1200);
    return () => clearTimeout(timer.current);
  }, [isClockedIn]);
  return shown;
}
