// The workspace's inactivity policy and the inactivity periods (breaks) the agent reports.
// A period is keyed by its start, so an open period sent again with its end is closed.
import { ok, validationError } from './http.js';
import { dateKey } from './state.js';

function policy({ state, account }) {
  return ok(structuredClone(state.workspaces.get(account.tenant).policy));
}

const isTime = (v) => (typeof v === 'string' || typeof v === 'number') && !Number.isNaN(new Date(v).getTime());

function postPeriods({ state, account, body }) {
  const list = body?.periods;
  const details = [];
  if (!Array.isArray(list)) details.push({ field: 'periods', message: 'periods must be a list' });
  else {
    list.forEach((p, i) => {
      if (!p || !isTime(p.startedAt)) details.push({ field: `periods[${i}].startedAt`, message: 'startedAt must be a date-time' });
      else if (p.endedAt != null && (!isTime(p.endedAt) || new Date(p.endedAt) < new Date(p.startedAt))) {
        details.push({ field: `periods[${i}].endedAt`, message: 'endedAt must be a date-time not before startedAt' });
      }
    });
  }
  if (details.length) throw validationError(details);
  const trackingEnabled = state.workspaces.get(account.tenant).policy?.inactivity?.enabled === true;
  if (!trackingEnabled) return ok({ trackingEnabled: false, accepted: 0 });
  for (const p of list) {
    const started = new Date(p.startedAt).toISOString();
    const ended = p.endedAt == null ? null : new Date(p.endedAt).toISOString();
    const known = state.periods.find((x) => x.tenant === account.tenant && x.userId === account.id && x.started_at === started);
    if (known) {
      if (ended !== null) known.ended_at = ended;
    } else {
      state.seq.period += 1;
      state.periods.push({ id: state.seq.period, tenant: account.tenant, userId: account.id, started_at: started, ended_at: ended });
    }
  }
  return ok({ trackingEnabled: true, accepted: list.length });
}

function getPeriods({ state, account, query }) {
  const day = /^\d{4}-\d{2}-\d{2}$/;
  const details = [];
  if (query.from !== undefined && !day.test(query.from)) details.push({ field: 'from', message: 'from must be a date YYYY-MM-DD' });
  if (query.to !== undefined && !day.test(query.to)) details.push({ field: 'to', message: 'to must be a date YYYY-MM-DD' });
  if (details.length) throw validationError(details);
  const now = Date.now();
  const rows = state.periods
    .filter((p) => p.tenant === account.tenant && p.userId === account.id)
    .filter((p) => {
      const d = dateKey(Date.parse(p.started_at));
      return (!query.from || d >= query.from) && (!query.to || d <= query.to);
    })
    .map((p) => ({
      id: p.id,
      started_at: p.started_at,
      ended_at: p.ended_at,
      duration_seconds: Math.max(0, Math.round(((p.ended_at ? Date.parse(p.ended_at) : now) - Date.parse(p.started_at)) / 1000)),
      final_status: p.ended_at ? 'pending' : 'active',
      request_reason: null,
      request_status: null,
    }));
  return ok(rows);
}

export const inactivityRoutes = [
  { method: 'GET', path: '/desktop-inactivity/me/policy', auth: true, handler: policy },
  { method: 'POST', path: '/desktop-inactivity/me/periods', auth: true, handler: postPeriods },
  { method: 'GET', path: '/desktop-inactivity/me/periods', auth: true, handler: getPeriods },
];
