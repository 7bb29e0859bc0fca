// The in-memory workspace data: workspaces with their policy and shift, accounts, attendance
// sessions, inactivity periods, task timers, tokens, fault rules and the request log.
import { randomBytes } from 'node:crypto';

export const DEFAULT_CONFIG = Object.freeze({
  accessTokenTtlSeconds: 900,
  refreshTokenTtlSeconds: 7 * 24 * 3600,
  tempTokenTtlSeconds: 300,
  refreshGraceSeconds: 0,
  delayMs: 0,
  ipBlocked: false,
  minDesktopVersion: null,
  requiredAppVariant: null,
  suppressClockOut: null,
  staleKeepAliveSeconds: null,
  corsOrigins: ['*'],
});

export const DEFAULT_NO_DESKTOP_MESSAGE =
  'This account is set up for attendance only and cannot use the desktop app.';

export function defaultPolicy() {
  return {
    inactivity: {
      enabled: true,
      timeoutSeconds: 300,
      allowRequests: true,
      breakReasons: [
        { code: 'lunch', label: 'Lunch break' },
        { code: 'meeting', label: 'Meeting' },
        { code: 'personal', label: 'Personal' },
        { code: 'other', label: 'Other' },
      ],
    },
    heartbeat: { intervalSeconds: 300, timeoutMinutes: 15 },
    idleClockOut: { enabled: true, thresholdSeconds: 600 },
  };
}

export function defaultShift() {
  return { name: 'General', start_time: '09:00:00', end_time: '18:00:00', break_minutes: 60, is_off: false };
}

function account(tenant, n, fields) {
  return {
    id: `${tenant}-user-${n}`,
    tenant,
    password: 'demo1234',
    twoFactor: false,
    twoFactorCode: '123456',
    backupCodes: [],
    mustChangePassword: false,
    noDesktop: false,
    first_name: '',
    last_name: '',
    employee_code: '',
    mobile: '',
    roleNames: ['Employee'],
    ...fields,
  };
}

function seedAccounts() {
  return [
    account('demo', 1, { email: 'demo@qorva.test', first_name: 'Dana', last_name: 'Demo', employee_code: 'EMP-001', mobile: '+15550100001' }),
    account('demo', 2, { email: 'twofa@qorva.test', first_name: 'Toby', last_name: 'Twofactor', employee_code: 'EMP-002', mobile: '+15550100002', twoFactor: true, backupCodes: ['11112222', '33334444'] }),
    account('demo', 3, { email: 'firstlogin@qorva.test', first_name: 'Fay', last_name: 'Newcomer', employee_code: 'EMP-003', mobile: '+15550100003', password: 'welcome123', mustChangePassword: true }),
    account('demo', 4, { email: 'twofa-firstlogin@qorva.test', first_name: 'Tess', last_name: 'Newcomer', employee_code: 'EMP-004', mobile: '+15550100004', password: 'welcome123', twoFactor: true, mustChangePassword: true }),
    account('demo', 5, { email: 'admin@qorva.test', first_name: 'Hana', last_name: 'Admin', employee_code: 'EMP-005', mobile: '+15550100005', roleNames: ['Employee', 'HR Manager'] }),
    account('demo', 6, { email: 'nodesktop@qorva.test', first_name: 'Otto', last_name: 'Attendance', employee_code: 'EMP-006', mobile: '+15550100006', noDesktop: true }),
    account('acme', 1, { email: 'other@acme.test', first_name: 'Ada', last_name: 'Acme', employee_code: 'ACME-001', mobile: '+15550200001' }),
  ];
}

export const isoAt = (ms) => new Date(ms).toISOString();
export const dateKey = (ms) => isoAt(ms).slice(0, 10);

// The demo employee's earlier weekdays of the current (UTC) week, so the week view has rows.
function seedHistory(now) {
  const sessions = [];
  const today = new Date(dateKey(now) + 'T00:00:00.000Z');
  const weekday = (today.getUTCDay() + 6) % 7; // Monday = 0
  for (let d = weekday; d >= 1; d -= 1) {
    const day = today.getTime() - d * 86400000;
    const dow = new Date(day).getUTCDay();
    if (dow === 0 || dow === 6) continue;
    sessions.push({
      id: `att-h${d}`,
      tenant: 'demo',
      userId: 'demo-user-1',
      clock_in: isoAt(day + (9 * 60 + 2) * 60000),
      clock_out: isoAt(day + (17 * 60 + 31) * 60000),
      close_reason: 'manual',
      agent_id: null,
      lat: null,
      lng: null,
      last_keepalive_at: null,
      last_idle_seconds: null,
      idle_seconds: null,
    });
  }
  return sessions;
}

export function createState({ baseConfig = {}, history = true, now = Date.now() } = {}) {
  return {
    secret: randomBytes(32),
    config: structuredClone({ ...DEFAULT_CONFIG, ...baseConfig }),
    workspaces: new Map([
      ['demo', { id: 'demo', name: 'Demo Workspace', policy: defaultPolicy(), shift: defaultShift(), holidays: [] }],
      ['acme', { id: 'acme', name: 'Acme Ltd', policy: defaultPolicy(), shift: defaultShift(), holidays: [] }],
    ]),
    accounts: seedAccounts(),
    sessions: history ? seedHistory(now) : [],
    todayExtra: new Map(),
    periods: [],
    timers: [],
    stoppedTimers: [],
    refreshTokens: new Map(),
    tempTokens: new Map(),
    accessEpoch: 0,
    refreshEpoch: 0,
    faults: [],
    requests: [],
    outbox: [],
    seq: { session: 0, period: 0, fault: 0, request: 0, user: 100 },
  };
}

export function findAccount(state, tenant, identifier) {
  if (typeof identifier !== 'string') return null;
  const id = identifier.trim().toLowerCase();
  if (!id) return null;
  return (
    state.accounts.find(
      (a) =>
        a.tenant === tenant &&
        (a.email.toLowerCase() === id || a.employee_code.toLowerCase() === id || a.mobile === identifier.trim()),
    ) || null
  );
}

export function accountById(state, tenant, userId) {
  return state.accounts.find((a) => a.tenant === tenant && a.id === userId) || null;
}

export function userJson(a) {
  return {
    id: a.id,
    email: a.email,
    first_name: a.first_name,
    last_name: a.last_name,
    firstName: a.first_name,
    lastName: a.last_name,
    name: `${a.first_name} ${a.last_name}`.trim(),
    employee_code: a.employee_code,
    mobile: a.mobile,
    tenant_id: a.tenant,
    roleNames: [...a.roleNames],
    roles: a.roleNames.map((r) => r.toLowerCase().replace(/\s+/g, '_')),
    two_factor_enabled: !!a.twoFactor,
    // As the service sends it: the employee record behind the account (tasks assign by its id).
    employee: {
      id: a.id,
      first_name: a.first_name,
      last_name: a.last_name,
      employee_code: a.employee_code,
      email: a.email,
    },
  };
}

export function noDesktopMessage(a) {
  return typeof a.noDesktop === 'string' && a.noDesktop ? a.noDesktop : DEFAULT_NO_DESKTOP_MESSAGE;
}

// Deep merge of plain objects; arrays and other values replace.
export function deepMerge(target, source) {
  for (const [k, v] of Object.entries(source)) {
    if (v && typeof v === 'object' && !Array.isArray(v) && target[k] && typeof target[k] === 'object' && !Array.isArray(target[k])) {
      deepMerge(target[k], v);
    } else {
      target[k] = structuredClone(v);
    }
  }
  return target;
}
