import type { AxiosError } from 'axios';
import { formatClockTime } from '../lib/format';
import { ownEntry } from '../lib/lookup';

// Time and message helpers of the sign-in and the attendance state.

export interface ShiftRecord {
  start_time?: string | null;
  end_time?: string | null;
  break_minutes?: number | null;
  is_off?: boolean | null;
  name?: string | null;
}

export interface SessionRecord {
  clock_in?: string | null;
  clock_out?: string | null;
  close_reason?: unknown;
}

export interface TodayRecord {
  clock_in?: string | null;
  clock_out?: string | null;
  session_clock_in?: string | null;
  sessions?: SessionRecord[] | null;
  total_hours?: number | null;
  regularized_hours?: number | null;
  session_owned_elsewhere?: boolean | null;
  session_unowned?: boolean | null;
  session_abandoned?: boolean | null;
  is_late?: unknown;
  late_by_minutes?: number | null;
}

export function parseTimeParts(value: unknown, utc = false): [number, number] {
  if (value === null || value === undefined || value === '') return [0, 0];
  const text = String(value);
  if (text.includes('T')) {
    const d = new Date(text);
    if (!Number.isNaN(d.getTime())) return utc ? [d.getUTCHours(), d.getUTCMinutes()] : [d.getHours(), d.getMinutes()];
  }
  if (/^\d{4}-\d{2}-\d{2} /.test(text)) {
    const d = new Date(`${text.replace(' ', 'T')}Z`);
    if (!Number.isNaN(d.getTime())) return [d.getHours(), d.getMinutes()];
  }
  const parts = text.replace(/[+-]\d{2}:\d{2}$/, '').split(':');
  const num = (p: string | undefined) => {
    const n = Number(p);
    return p === undefined || p === '' || !Number.isFinite(n) ? 0 : n;
  };
  return [num(parts[0]), num(parts[1])];
}

export function lateMinutesSince(clockIn: unknown, shiftStart: unknown): number {
  const [ch, cm] = parseTimeParts(clockIn);
  const [sh, sm] = parseTimeParts(shiftStart, true);
  console.debug('[DEBUG] late calc:', `${ch}:${cm}`, `${sh}:${sm}`);
  if ([ch, cm, sh, sm].some((n) => Number.isNaN(n))) return 0;
  return Math.max(0, ch * 60 + cm - (sh * 60 + sm));
}

export function lateMinutesFor(today: TodayRecord | null | undefined, shift: ShiftRecord | null | undefined, clockIn: unknown): number | null {
  if (today && typeof today.is_late === 'boolean') {
    return today.is_late ? Number(today.late_by_minutes ?? 0) || 0 : 0;
  }
  if (shift && shift.is_off === false) return lateMinutesSince(clockIn, shift.start_time);
  return null;
}

export function shiftLengthHours(shift: ShiftRecord): number {
  const [sh, sm] = parseTimeParts(shift.start_time, true);
  const [eh, em] = parseTimeParts(shift.end_time, true);
  return (eh * 60 + em - (sh * 60 + sm) - (Number(shift.break_minutes) || 0)) / 60;
}

export function openSessionClockIn(today: TodayRecord | null | undefined): string | null {
  if (!today) return null;
  if (Object.prototype.hasOwnProperty.call(today, 'session_clock_in')) {
    const v = today.session_clock_in;
    return v === null || v === undefined || v === '' ? null : String(v);
  }
  const open = (today.sessions ?? []).find((s) => s && s.clock_in && !s.clock_out);
  return open ? String(open.clock_in) : null;
}

/** A server time as epoch ms; texts without a zone are UTC. */
export function serverTimeMs(text: string | null | undefined): number {
  if (!text) return Date.now();
  if (text.includes('T') && text.endsWith('Z')) {
    const t = Date.parse(text);
    if (!Number.isNaN(t)) return t;
  }
  const asUtc = `${text.replace(' ', 'T').replace(/\.\d+$/, '')}Z`;
  let t = Date.parse(asUtc);
  if (Number.isNaN(t)) t = Date.parse(text);
  return Number.isNaN(t) ? Date.now() : t;
}

export const SESSION_EXPIRED_TEXT = 'Your session expired. Please sign out and sign in again.';
export const OFFLINE_TEXT = "Couldn't reach the server. Check your connection and try again.";

export function clockErrorText(error: unknown, fallback: string): string {
  const e = error as AxiosError<{ message?: unknown }> | null;
  const response = e?.response;
  if (response?.status === 401) return SESSION_EXPIRED_TEXT;
  const message = response?.data && typeof response.data === 'object' ? response.data.message : undefined;
  if (typeof message === 'string' && message !== '') return message;
  if (response) return (e && typeof e.message === 'string' && e.message) || fallback;
  return OFFLINE_TEXT;
}

const CLOSED_ELSEWHERE_TEXT = 'clocked out from another app or device';
const CLOSE_REASON_TEXTS: Readonly<Record<string, string>> = {
  idle: 'no activity was detected',
  native_idle: 'no activity was detected',
  synthetic: 'no activity was detected',
  lock: 'the screen was locked',
  suspend: 'the computer went to sleep',
  stale_keepalive: 'the app stopped reporting',
  superseded: 'a new clock-in replaced it',
  manual: CLOSED_ELSEWHERE_TEXT,
};

/** Why a session was closed, in words; any reason not known here reads as closed elsewhere. */
export function closeReasonText(reason: unknown): string {
  return ownEntry(CLOSE_REASON_TEXTS, reason) ?? CLOSED_ELSEWHERE_TEXT;
}

export function closedSessionNotice(sessions: SessionRecord[] | null | undefined): { text: string; reason: string | null } {
  let latest: SessionRecord | null = null;
  let latestMs = -Infinity;
  for (const s of sessions ?? []) {
    if (!s || !s.clock_out) continue;
    const t = serverTimeMs(s.clock_out);
    if (t > latestMs) {
      latestMs = t;
      latest = s;
    }
  }
  if (!latest) return { text: 'You were clocked out — your session is no longer open on the server', reason: null };
  return {
    text: `You were clocked out at ${formatClockTime(new Date(latestMs))} — ${closeReasonText(latest.close_reason)}`,
    reason: typeof latest.close_reason === 'string' ? latest.close_reason : null,
  };
}
