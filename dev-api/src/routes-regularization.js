// Attendance corrections: yesterday's alert, today's clock-out gaps, the employee's correction
// requests and settings, and requests to count an inactivity period as active time.
import { ApiError, ok, validationError } from './http.js';
import { dateKey } from './state.js';
import { sessionsOf } from './routes-attendance.js';

const DAY = /^\d{4}-\d{2}-\d{2}$/;
const isTime = (v) => typeof v === 'string' && !Number.isNaN(Date.parse(v));

function requestsOf(state) {
  state.regularizationRequests ??= [];
  return state.regularizationRequests;
}

// Yesterday (UTC) had a session left open: the alert names it.
function alert({ state, account }) {
  const yesterday = dateKey(Date.now() - 86_400_000);
  const day = sessionsOf(state, account)
    .filter((s) => dateKey(Date.parse(s.clock_in)) === yesterday)
    .sort((a, b) => Date.parse(a.clock_in) - Date.parse(b.clock_in));
  if (!day.length || day.at(-1).clock_out) return ok({ show: false, date: yesterday, issues: [] });
  return ok({ show: true, date: yesterday, issues: ['missing_clock_out'], clockIn: day[0].clock_in, clockOut: null });
}

// The gaps between a clock-out and the next clock-in of the day.
function breaks({ state, account, query }) {
  if (query.date !== undefined && !DAY.test(query.date)) throw validationError([{ field: 'date', message: 'date must be a date YYYY-MM-DD' }]);
  const day = query.date ?? dateKey(Date.now());
  const sessions = sessionsOf(state, account)
    .filter((s) => dateKey(Date.parse(s.clock_in)) === day)
    .sort((a, b) => Date.parse(a.clock_in) - Date.parse(b.clock_in));
  const gaps = [];
  for (let i = 1; i < sessions.length; i++) {
    const end = sessions[i - 1].clock_out;
    if (!end) continue;
    const seconds = Math.round((Date.parse(sessions[i].clock_in) - Date.parse(end)) / 1000);
    if (seconds > 0) gaps.push({ start: end, end: sessions[i].clock_in, seconds });
  }
  return ok(gaps);
}

function myRequests({ state, account }) {
  const mine = requestsOf(state).filter((r) => r.tenant === account.tenant && r.userId === account.id);
  return ok(mine.map(({ tenant, userId, ...r }) => structuredClone(r)));
}

function mySettings() {
  return ok({ enabled: true });
}

function request({ state, account, body }) {
  const b = body && typeof body === 'object' ? body : {};
  const details = [];
  if (typeof b.date !== 'string' || !DAY.test(b.date)) details.push({ field: 'date', message: 'date must be a date YYYY-MM-DD' });
  if (b.requestType !== 'break') details.push({ field: 'requestType', message: 'requestType must be break' });
  const periods = Array.isArray(b.breakPeriods) ? b.breakPeriods : null;
  if (!periods || !periods.length || !periods.every((p) => p && isTime(p.start) && isTime(p.end) && Date.parse(p.end) > Date.parse(p.start))) {
    details.push({ field: 'breakPeriods', message: 'breakPeriods must be a list of start and end date-times' });
  }
  if (typeof b.reason !== 'string' || !b.reason.trim()) details.push({ field: 'reason', message: 'reason is required' });
  if (details.length) throw validationError(details);
  const starts = new Set(periods.map((p) => new Date(p.start).toISOString()));
  const open = requestsOf(state).some(
    (r) => r.tenant === account.tenant && r.userId === account.id && r.status !== 'rejected' && r.break_periods.some((p) => starts.has(p.start)),
  );
  if (open) throw new ApiError(409, 'ALREADY_REQUESTED', 'A correction for this break was already requested');
  state.seq.regularization = (state.seq.regularization || 0) + 1;
  const rec = {
    id: state.seq.regularization,
    tenant: account.tenant,
    userId: account.id,
    request_type: 'break',
    date: b.date,
    break_periods: periods.map((p) => ({ start: new Date(p.start).toISOString(), end: new Date(p.end).toISOString() })),
    status: 'pending',
    reason: b.reason.trim(),
  };
  requestsOf(state).push(rec);
  const { tenant, userId, ...shown } = rec;
  return ok(structuredClone(shown), {}, 201);
}

function periodRequest({ state, account, body }) {
  const b = body && typeof body === 'object' ? body : {};
  const period = state.periods.find((p) => p.tenant === account.tenant && p.userId === account.id && String(p.id) === String(b.periodId));
  if (b.periodId === undefined || b.periodId === null) throw validationError([{ field: 'periodId', message: 'periodId is required' }]);
  if (!period) throw new ApiError(404, 'NOT_FOUND', 'Inactivity period not found');
  const policy = state.workspaces.get(account.tenant)?.policy?.inactivity || {};
  const reasons = Array.isArray(policy.breakReasons) ? policy.breakReasons : [];
  const comment = typeof b.comment === 'string' ? b.comment.trim() : '';
  let reason;
  if (b.reasonCode !== undefined) {
    const known = reasons.find((r) => r.code === b.reasonCode);
    if (!known && b.reasonCode !== 'other') throw validationError([{ field: 'reasonCode', message: 'unknown reason code' }]);
    if (b.reasonCode === 'other' && !comment) throw validationError([{ field: 'comment', message: 'comment is required for other' }]);
    reason = known ? (comment ? `${known.label} — ${comment}` : known.label) : comment;
  } else if (typeof b.reason === 'string' && b.reason.trim()) {
    reason = b.reason.trim();
  } else {
    throw validationError([{ field: 'reason', message: 'reason or reasonCode is required' }]);
  }
  if (!period.ended_at) throw new ApiError(400, 'PERIOD_OPEN', 'This break has not ended yet');
  if (period.request_status) throw new ApiError(409, 'ALREADY_REQUESTED', 'A request for this break was already sent');
  period.request_status = 'pending';
  period.request_reason = reason;
  return ok({ periodId: period.id, status: 'pending', reason }, {}, 201);
}

export const regularizationRoutes = [
  { method: 'GET', path: '/regularization/alert', auth: true, handler: alert },
  { method: 'GET', path: '/regularization/breaks', auth: true, handler: breaks },
  { method: 'GET', path: '/regularization/my-requests', auth: true, handler: myRequests },
  { method: 'GET', path: '/regularization/my-settings', auth: true, handler: mySettings },
  { method: 'POST', path: '/regularization/request', auth: true, handler: request },
  { method: 'POST', path: '/desktop-inactivity/me/requests', auth: true, handler: periodRequest },
];
