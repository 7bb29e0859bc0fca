// The control interface under /__dev/ that end-to-end tests drive: reset, state switches, accounts,
// server-side session changes, tokens, fault rules and the log of requests received.
import { findAccount, userJson, deepMerge, defaultPolicy, defaultShift, isoAt } from './state.js';
import { issueTokens } from './tokens.js';
import { openSessionOf, newSession } from './routes-attendance.js';
import { ruleProblem } from './faults.js';
import { trackingOf } from './routes-tracking.js';

const reply = (body, status = 200) => ({ status, body });
const problem = (error, status = 400) => ({ status, body: { error } });

const CONFIG_CHECKS = {
  accessTokenTtlSeconds: (v) => Number.isFinite(v),
  refreshTokenTtlSeconds: (v) => Number.isFinite(v),
  tempTokenTtlSeconds: (v) => Number.isFinite(v),
  refreshGraceSeconds: (v) => Number.isFinite(v) && v >= 0,
  delayMs: (v) => Number.isFinite(v) && v >= 0,
  ipBlocked: (v) => typeof v === 'boolean',
  minDesktopVersion: (v) => v === null || typeof v === 'string',
  requiredAppVariant: (v) => v === null || typeof v === 'string',
  suppressClockOut: (v) => v === null || (typeof v === 'object' && !Array.isArray(v)),
  staleKeepAliveSeconds: (v) => v === null || (Number.isFinite(v) && v > 0),
  corsOrigins: (v) => Array.isArray(v) && v.every((o) => typeof o === 'string'),
};

function workspace(state, tenant = 'demo', create = false) {
  let ws = state.workspaces.get(tenant);
  if (!ws && create) {
    ws = { id: tenant, name: tenant, policy: defaultPolicy(), shift: defaultShift(), holidays: [] };
    state.workspaces.set(tenant, ws);
  }
  return ws || null;
}

function employee(state, body) {
  const tenant = body?.tenant ?? 'demo';
  const email = body?.email ?? 'demo@qorva.test';
  return findAccount(state, tenant, email);
}

export function stateSnapshot(state) {
  const policies = {};
  const shifts = {};
  const tracking = {};
  for (const [id, ws] of state.workspaces) {
    policies[id] = ws.policy;
    shifts[id] = ws.shift;
    const { appUsage, samples } = trackingOf(state, id);
    tracking[id] = { appUsage, samples };
  }
  return {
    config: state.config,
    accounts: state.accounts,
    sessions: state.sessions,
    todayExtra: Object.fromEntries(state.todayExtra),
    periods: state.periods,
    tracking,
    timers: state.timers,
    stoppedTimers: state.stoppedTimers,
    policies,
    shifts,
    faults: state.faults,
    outbox: state.outbox,
    refreshTokens: { issued: state.refreshTokens.size, used: [...state.refreshTokens.values()].filter((r) => r.usedAt !== null).length },
    requestCount: state.requests.length,
  };
}

const ACCOUNT_KEYS = ['password', 'twoFactor', 'twoFactorCode', 'backupCodes', 'mustChangePassword', 'noDesktop', 'first_name', 'last_name', 'employee_code', 'mobile', 'roleNames'];

function accounts(state, body) {
  if (typeof body?.email !== 'string' || !body.email.includes('@')) return problem('email is required');
  const tenant = body.tenant ?? 'demo';
  workspace(state, tenant, true);
  let a = state.accounts.find((x) => x.tenant === tenant && x.email === body.email.toLowerCase());
  if (!a) {
    state.seq.user += 1;
    a = {
      id: `${tenant}-user-${state.seq.user}`, tenant, email: body.email.toLowerCase(), password: 'demo1234', twoFactor: false,
      twoFactorCode: '123456', backupCodes: [], mustChangePassword: false, noDesktop: false,
      first_name: '', last_name: '', employee_code: '', mobile: '', roleNames: ['Employee'],
    };
    state.accounts.push(a);
  }
  for (const k of ACCOUNT_KEYS) if (body[k] !== undefined) a[k] = structuredClone(body[k]);
  return reply({ ...a, user: userJson(a) });
}

function attendance(state, body) {
  const a = employee(state, body);
  if (!a) return problem('no such employee', 404);
  const open = openSessionOf(state, a);
  const time = (v, fallback) => (v === undefined || v === null ? fallback : new Date(v).getTime());
  switch (body?.action) {
    case 'open': {
      if (open) return problem('a session is already open', 409);
      const at = time(body.clockIn, Date.now());
      if (Number.isNaN(at)) return problem('clockIn must be a date-time');
      return reply({ session: newSession(state, a, { clockInMs: at, agentId: body.agentId ?? null }) });
    }
    case 'close': {
      if (!open) return problem('no open session', 409);
      const at = time(body.clockOut, Date.now());
      if (Number.isNaN(at)) return problem('clockOut must be a date-time');
      open.clock_out = isoAt(Math.max(at, Date.parse(open.clock_in)));
      open.close_reason = typeof body.reason === 'string' ? body.reason : 'manual';
      return reply({ session: open });
    }
    case 'owner': {
      if (!open) return problem('no open session', 409);
      open.agent_id = body.agentId ?? null;
      return reply({ session: open });
    }
    case 'today': {
      const key = `${a.tenant}:${a.id}`;
      if (body.fields === null) state.todayExtra.delete(key);
      else if (body.fields && typeof body.fields === 'object') state.todayExtra.set(key, { ...(state.todayExtra.get(key) || {}), ...body.fields });
      else return problem('fields must be an object or null');
      return reply({ fields: state.todayExtra.get(key) || null });
    }
    case 'clear': {
      state.sessions = state.sessions.filter((s) => !(s.tenant === a.tenant && s.userId === a.id));
      state.todayExtra.delete(`${a.tenant}:${a.id}`);
      return reply({ sessions: [] });
    }
    default:
      return problem('action must be one of open, close, owner, today, clear');
  }
}

function requestsQuery(state, query) {
  const since = query.since !== undefined ? Number(query.since) : null;
  const path = query.path;
  return state.requests.filter((r) => {
    if (since !== null && !(r.seq > since)) return false;
    if (query.method && r.method !== String(query.method).toUpperCase()) return false;
    if (path) {
      if (path.endsWith('*') ? !r.path.startsWith(path.slice(0, -1)) : r.path !== path) return false;
    }
    return true;
  });
}

// Handles one control request; `api` gives the current state and the reset.
export function control(api, method, path, query, body) {
  const state = api.state();
  const route = `${method} ${path.replace(/\/+$/, '')}`;
  switch (route) {
    case 'GET /__dev/health':
      return reply({ ok: true });
    case 'POST /__dev/reset': {
      const next = api.reset({ history: typeof body?.history === 'boolean' ? body.history : undefined });
      return reply(stateSnapshot(next));
    }
    case 'GET /__dev/state':
      return reply(stateSnapshot(state));
    case 'POST /__dev/config': {
      for (const [k, v] of Object.entries(body || {})) {
        if (!CONFIG_CHECKS[k]) return problem(`unknown config key ${k}`);
        if (!CONFIG_CHECKS[k](v)) return problem(`bad value for ${k}`);
      }
      Object.assign(state.config, structuredClone(body || {}));
      return reply(state.config);
    }
    case 'POST /__dev/accounts':
      return accounts(state, body);
    case 'POST /__dev/policy':
    case 'PUT /__dev/policy': {
      const ws = workspace(state, body?.tenant);
      if (!ws) return problem('no such workspace', 404);
      if (method === 'PUT') {
        if (!body?.policy || typeof body.policy !== 'object') return problem('policy must be an object');
        ws.policy = structuredClone(body.policy);
      } else {
        const { tenant, ...rest } = body || {};
        deepMerge(ws.policy, rest);
      }
      return reply(ws.policy);
    }
    case 'POST /__dev/shift': {
      const ws = workspace(state, body?.tenant);
      if (!ws) return problem('no such workspace', 404);
      if (body && body.shift === null) ws.shift = null;
      else {
        const { tenant, shift, ...rest } = body || {};
        ws.shift = { ...(ws.shift || defaultShift()), ...(shift || {}), ...rest };
      }
      if (Array.isArray(body?.holidays)) ws.holidays = structuredClone(body.holidays);
      return reply({ shift: ws.shift, holidays: ws.holidays });
    }
    case 'POST /__dev/attendance':
      return attendance(state, body);
    case 'POST /__dev/timers': {
      const a = employee(state, body);
      if (!a) return problem('no such employee', 404);
      if (body?.taskId === undefined || body.taskId === null) return problem('taskId is required');
      const taskId = String(body.taskId);
      state.timers = state.timers.filter((t) => !(t.tenant === a.tenant && t.userId === a.id));
      const started = body.startedAt ? new Date(body.startedAt) : new Date();
      if (Number.isNaN(started.getTime())) return problem('startedAt must be a date-time');
      const t = { tenant: a.tenant, userId: a.id, taskId, started_at: started.toISOString() };
      state.timers.push(t);
      return reply({ timer: t });
    }
    case 'POST /__dev/tokens': {
      const a = employee(state, body);
      if (!a) return problem('no such employee', 404);
      const ttl = body?.ttlSeconds;
      if (ttl !== undefined && !Number.isFinite(ttl)) return problem('ttlSeconds must be a number');
      return reply({ ...issueTokens(state, a, { ttlSeconds: ttl }), tenantId: a.tenant, user: userJson(a) });
    }
    case 'POST /__dev/tokens/revoke': {
      const access = body?.access !== false;
      const refresh = body?.refresh !== false;
      if (access) state.accessEpoch += 1;
      if (refresh) state.refreshEpoch += 1;
      return reply({ access, refresh });
    }
    case 'POST /__dev/faults': {
      const why = ruleProblem(body);
      if (why) return problem(why);
      state.seq.fault += 1;
      const rule = { id: state.seq.fault, ...structuredClone(body), remaining: body.times ?? null };
      state.faults.push(rule);
      return reply({ id: rule.id });
    }
    case 'GET /__dev/faults':
      return reply({ faults: state.faults });
    case 'DELETE /__dev/faults':
      state.faults = [];
      return reply({ faults: [] });
    case 'GET /__dev/requests':
      return reply({ requests: requestsQuery(state, query) });
    case 'DELETE /__dev/requests':
      state.requests.length = 0;
      return reply({ requests: [] });
    case 'GET /__dev/outbox':
      return reply({ mails: state.outbox });
    default: {
      const m = /^DELETE \/__dev\/faults\/(\d+)$/.exec(route);
      if (m) {
        const before = state.faults.length;
        state.faults = state.faults.filter((f) => f.id !== Number(m[1]));
        return state.faults.length < before ? reply({ removed: Number(m[1]) }) : problem('no such fault', 404);
      }
      return problem(`unknown control route ${route}`, 404);
    }
  }
}
