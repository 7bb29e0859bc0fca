// Attendance: today's record, the shift, the week's logs, clock-in, clock-out and keep-alive.
// A session belongs to the `x-agent-id` that clocked it in; another device cannot close it.
import { ApiError, ok, validationError } from './http.js';
import { isoAt, dateKey } from './state.js';

const DAY_MS = 86400000;

export function sessionsOf(state, account) {
  return state.sessions.filter((s) => s.tenant === account.tenant && s.userId === account.id);
}

export function openSessionOf(state, account) {
  return sessionsOf(state, account).find((s) => s.clock_out === null) || null;
}

const hours = (ms) => Math.round((ms / 3600000) * 100) / 100;

// A closed session's length; an open one counts nothing, as in the service: the app adds the
// running session's live seconds to `total_hours` itself.
function closedMs(s) {
  return s.clock_out ? Math.max(0, Date.parse(s.clock_out) - Date.parse(s.clock_in)) : 0;
}

function minutesOfDay(text) {
  const m = /^(\d{1,2}):(\d{2})/.exec(String(text || ''));
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

// Lateness of the day's first clock-in against the shift start, both read as UTC times of day.
function lateness(shift, firstClockIn) {
  if (!shift || shift.is_off) return { is_late: null, late_by_minutes: null };
  const start = minutesOfDay(shift.start_time);
  if (start === null) return { is_late: null, late_by_minutes: null };
  const d = new Date(firstClockIn);
  const late = Math.max(0, d.getUTCHours() * 60 + d.getUTCMinutes() - start);
  return { is_late: late > 0, late_by_minutes: late };
}

function sessionRow(s) {
  return { id: s.id, clock_in: s.clock_in, clock_out: s.clock_out, close_reason: s.close_reason };
}

// The record of `/attendance/me/today` as seen by the calling device, or null without sessions.
export function todayRecord(state, account, agentId, now = Date.now()) {
  const today = dateKey(now);
  const open = openSessionOf(state, account);
  const sessions = sessionsOf(state, account)
    .filter((s) => s === open || dateKey(Date.parse(s.clock_in)) === today)
    .sort((a, b) => Date.parse(a.clock_in) - Date.parse(b.clock_in));
  const extra = state.todayExtra.get(`${account.tenant}:${account.id}`) || {};
  if (!sessions.length) return Object.keys(extra).length ? { date: today, ...extra } : null;
  const shift = state.workspaces.get(account.tenant)?.shift || null;
  const last = sessions[sessions.length - 1];
  return {
    date: today,
    clock_in: sessions[0].clock_in,
    clock_out: open ? null : last.clock_out,
    session_clock_in: open ? open.clock_in : null,
    sessions: sessions.map(sessionRow),
    total_hours: hours(sessions.reduce((sum, s) => sum + closedMs(s), 0)),
    regularized_hours: 0,
    session_owned_elsewhere: !!(open && open.agent_id && open.agent_id !== agentId),
    session_unowned: !!(open && !open.agent_id),
    session_abandoned: false,
    ...lateness(shift, sessions[0].clock_in),
    status: 'present',
    ...extra,
  };
}

// The service's sweep of sessions whose agent stopped reporting: an open session without a
// keep-alive (or clock-in) for `staleKeepAliveSeconds` is closed at its last sign of life.
export function sweepStaleSessions(state, now = Date.now()) {
  const limit = state.config.staleKeepAliveSeconds;
  if (!limit) return;
  for (const s of state.sessions) {
    if (s.clock_out !== null) continue;
    const last = Date.parse(s.last_keepalive_at || s.clock_in);
    if (now - last > limit * 1000) {
      s.clock_out = isoAt(last);
      s.close_reason = 'stale_keepalive';
    }
  }
}

function today({ state, account, agentId }) {
  return ok(todayRecord(state, account, agentId));
}

function shift({ state, account }) {
  return ok(state.workspaces.get(account.tenant)?.shift ?? null);
}

function parseDay(text) {
  if (typeof text !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return null;
  const ms = Date.parse(text + 'T00:00:00.000Z');
  return Number.isNaN(ms) || dateKey(ms) !== text ? null : ms;
}

function logs({ state, account, query }) {
  const from = parseDay(query.from);
  const to = parseDay(query.to);
  const details = [];
  if (from === null) details.push({ field: 'from', message: 'from must be a date YYYY-MM-DD' });
  if (to === null) details.push({ field: 'to', message: 'to must be a date YYYY-MM-DD' });
  if (!details.length && to < from) details.push({ field: 'to', message: 'to must not be before from' });
  if (!details.length && (to - from) / DAY_MS > 92) details.push({ field: 'to', message: 'at most 93 days' });
  if (details.length) throw validationError(details);
  const ws = state.workspaces.get(account.tenant);
  const byDay = new Map();
  for (const s of sessionsOf(state, account)) {
    const day = dateKey(Date.parse(s.clock_in));
    if (!byDay.has(day)) byDay.set(day, []);
    byDay.get(day).push(s);
  }
  const logRows = [];
  const schedule = [];
  for (let t = from; t <= to; t += DAY_MS) {
    const day = dateKey(t);
    const list = (byDay.get(day) || []).sort((a, b) => Date.parse(a.clock_in) - Date.parse(b.clock_in));
    if (list.length) {
      const open = list.some((s) => s.clock_out === null);
      logRows.push({
        date: day,
        clock_in: list[0].clock_in,
        clock_out: open ? null : list[list.length - 1].clock_out,
        total_hours: hours(list.reduce((sum, s) => sum + closedMs(s), 0)),
        status: 'present',
        regularized_hours: 0,
        regularization_last_approved_at: null,
      });
    }
    const dow = new Date(t).getUTCDay();
    const sh = ws?.shift;
    schedule.push({
      date: day,
      isOff: !sh || !!sh.is_off || dow === 0 || dow === 6,
      startTime: sh?.start_time ?? null,
      endTime: sh?.end_time ?? null,
      breakMinutes: sh?.break_minutes ?? 0,
      shiftName: sh?.name ?? null,
    });
  }
  const holidays = (ws?.holidays || []).filter((h) => {
    const d = parseDay(String(h.date).slice(0, 10));
    return d !== null && d >= from && d <= to;
  });
  return ok({ logs: logRows, shift_schedule: schedule, holidays });
}

function optionalNumber(body, key, details, check = () => true) {
  if (body == null || body[key] === undefined || body[key] === null) return null;
  if (typeof body[key] !== 'number' || !Number.isFinite(body[key]) || !check(body[key])) {
    details.push({ field: key, message: `${key} must be a valid number` });
    return null;
  }
  return body[key];
}

// Dotted version numbers compared part by part; null when either is not one.
function compareVersions(a, b) {
  const parse = (v) => (typeof v === 'string' && /^\d+(\.\d+)*$/.test(v.trim()) ? v.trim().split('.').map(Number) : null);
  const x = parse(a);
  const y = parse(b);
  if (!x || !y) return null;
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const d = (x[i] || 0) - (y[i] || 0);
    if (d) return Math.sign(d);
  }
  return 0;
}

function clockIn({ state, account, agentId, headers, body }) {
  const min = state.config.minDesktopVersion;
  if (min) {
    const current = headers['x-app-version'] ?? null;
    const cmp = compareVersions(current, min);
    if (cmp === null) {
      throw new ApiError(426, 'DESKTOP_VERSION_UNKNOWN', `This workspace requires desktop app version ${min} or later.`, { minVersion: min, currentVersion: current });
    }
    if (cmp < 0) {
      throw new ApiError(426, 'DESKTOP_UPDATE_REQUIRED', `Please update the desktop app to version ${min} or later.`, { minVersion: min, currentVersion: current });
    }
  }
  const details = [];
  const lat = optionalNumber(body, 'lat', details, (v) => v >= -90 && v <= 90);
  const lng = optionalNumber(body, 'lng', details, (v) => v >= -180 && v <= 180);
  if (details.length) throw validationError(details);
  if (openSessionOf(state, account)) throw new ApiError(400, 'ALREADY_CLOCKED_IN', 'Already clocked in');
  const now = Date.now();
  const s = newSession(state, account, { clockInMs: now, agentId: agentId || null, lat, lng });
  const shiftRec = state.workspaces.get(account.tenant)?.shift || null;
  const rec = todayRecord(state, account, agentId, now);
  return ok({ id: s.id, clock_in: s.clock_in, clock_out: null, agent_id: s.agent_id, ...lateness(shiftRec, rec.clock_in) }, {}, 201);
}

export function newSession(state, account, { clockInMs, agentId, lat = null, lng = null }) {
  state.seq.session += 1;
  const s = {
    id: `att-${state.seq.session}`,
    tenant: account.tenant,
    userId: account.id,
    clock_in: isoAt(clockInMs),
    clock_out: null,
    close_reason: null,
    agent_id: agentId,
    lat,
    lng,
    last_keepalive_at: null,
    last_idle_seconds: null,
    idle_seconds: null,
  };
  state.sessions.push(s);
  return s;
}

// Whether the configured suppression takes this clock-out; counts it down when it does.
function takeSuppression(state, reason) {
  const sup = state.config.suppressClockOut;
  if (!sup) return null;
  if (Array.isArray(sup.reasons) && !sup.reasons.includes(reason)) return null;
  if (typeof sup.times === 'number') {
    if (sup.times <= 0) return null;
    sup.times -= 1;
  }
  return typeof sup.reason === 'string' && sup.reason ? sup.reason : 'suppressed';
}

function clockOut({ state, account, agentId, body }) {
  const details = [];
  const idle = optionalNumber(body, 'idleSeconds', details, (v) => v >= 0);
  optionalNumber(body, 'lat', details, (v) => v >= -90 && v <= 90);
  optionalNumber(body, 'lng', details, (v) => v >= -180 && v <= 180);
  let at = null;
  if (body?.clockedOutAt !== undefined && body?.clockedOutAt !== null) {
    at = typeof body.clockedOutAt === 'string' || typeof body.clockedOutAt === 'number' ? new Date(body.clockedOutAt).getTime() : NaN;
    if (Number.isNaN(at)) details.push({ field: 'clockedOutAt', message: 'clockedOutAt must be a date-time' });
  }
  if (body?.reason !== undefined && body?.reason !== null && typeof body.reason !== 'string') {
    details.push({ field: 'reason', message: 'reason must be text' });
  }
  if (details.length) throw validationError(details);
  const open = openSessionOf(state, account);
  if (!open) throw new ApiError(400, 'NOT_CLOCKED_IN', 'Not clocked in');
  if (open.agent_id && open.agent_id !== agentId) {
    throw new ApiError(409, 'SESSION_OWNED_BY_OTHER_DEVICE', 'This session is active on another device', { ownerDevice: 'other' });
  }
  const reason = typeof body?.reason === 'string' && body.reason ? body.reason : 'manual';
  const now = Date.now();
  const suppressed = takeSuppression(state, reason);
  if (suppressed) {
    const rec = todayRecord(state, account, agentId, now);
    return ok(
      { id: open.id, clock_in: open.clock_in, clock_out: null, total_hours: rec.total_hours, regularized_hours: rec.regularized_hours },
      { suppressed: true, suppressedReason: suppressed },
    );
  }
  const inMs = Date.parse(open.clock_in);
  const outMs = at === null ? now : Math.min(now, Math.max(inMs, at));
  open.clock_out = isoAt(outMs);
  open.close_reason = reason;
  open.idle_seconds = idle;
  const rec = todayRecord(state, account, agentId, now);
  return ok({
    id: open.id,
    clock_in: open.clock_in,
    clock_out: open.clock_out,
    close_reason: reason,
    total_hours: rec ? rec.total_hours : hours(closedMs(open)),
    regularized_hours: rec ? rec.regularized_hours : 0,
  });
}

function keepAlive({ state, account, agentId, body }) {
  const details = [];
  const idle = optionalNumber(body, 'idleSeconds', details, (v) => v >= 0);
  if (details.length) throw validationError(details);
  const open = openSessionOf(state, account);
  const elsewhere = !!(open && open.agent_id && open.agent_id !== agentId);
  if (open && !elsewhere) {
    open.last_keepalive_at = isoAt(Date.now());
    if (idle !== null) open.last_idle_seconds = idle;
  }
  return ok({ clockedIn: !!open, ownedElsewhere: elsewhere, sessionId: open ? open.id : null });
}

export const attendanceRoutes = [
  { method: 'GET', path: '/attendance/me/today', auth: true, handler: today },
  { method: 'GET', path: '/attendance/shift', auth: true, handler: shift },
  { method: 'GET', path: '/attendance/me/logs', auth: true, handler: logs },
  { method: 'POST', path: '/attendance/me/clock-in', auth: true, handler: clockIn },
  { method: 'POST', path: '/attendance/me/clock-out', auth: true, handler: clockOut },
  { method: 'POST', path: '/attendance/me/keep-alive', auth: true, handler: keepAlive },
];
