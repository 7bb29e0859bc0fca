// Fault rules set by tests: canned error replies of the service, exact reply bodies, delays and
// dropped connections, each for a method and path and a number of requests.
import { errorBody } from './http.js';
import { wrongAppDetails } from './tokens.js';

export const IP_BLOCKED_MESSAGE =
  'Your access has been blocked due to security restrictions. Please contact your administrator for assistance.';

export const PRESETS = {
  IP_BLOCKED: () => ({ status: 403, code: 'IP_BLOCKED', message: IP_BLOCKED_MESSAGE, details: null }),
  WRONG_DESKTOP_APP: (h) => ({
    status: 403,
    code: 'WRONG_DESKTOP_APP',
    message: 'This workspace uses a different desktop app.',
    details: wrongAppDetails('Qorva HR', h['x-app-variant'] ? `Qorva ${h['x-app-variant'][0].toUpperCase()}${h['x-app-variant'].slice(1)}` : 'Qorva Tamsel'),
  }),
  ATTENDANCE_ACCOUNT_NO_DESKTOP: () => ({
    status: 403,
    code: 'ATTENDANCE_ACCOUNT_NO_DESKTOP',
    message: 'This account is set up for attendance only and cannot use the desktop app.',
    details: null,
  }),
  DESKTOP_UPDATE_REQUIRED: (h) => ({
    status: 426,
    code: 'DESKTOP_UPDATE_REQUIRED',
    message: 'Please update the desktop app to version 9.9.9 or later.',
    details: { minVersion: '9.9.9', currentVersion: h['x-app-version'] ?? null },
  }),
  DESKTOP_VERSION_UNKNOWN: (h) => ({
    status: 426,
    code: 'DESKTOP_VERSION_UNKNOWN',
    message: 'This workspace requires desktop app version 9.9.9 or later.',
    details: { minVersion: '9.9.9', currentVersion: h['x-app-version'] ?? null },
  }),
  PERMISSION_DENIED: () => ({ status: 403, code: 'PERMISSION_DENIED', message: 'You do not have permission to perform this action', details: null }),
  SESSION_OWNED_BY_OTHER_DEVICE: () => ({
    status: 409,
    code: 'SESSION_OWNED_BY_OTHER_DEVICE',
    message: 'This session is active on another device',
    details: { ownerDevice: 'other' },
  }),
  NOT_CLOCKED_IN: () => ({ status: 400, code: 'NOT_CLOCKED_IN', message: 'Not clocked in', details: null }),
  ALREADY_CLOCKED_IN: () => ({ status: 400, code: 'ALREADY_CLOCKED_IN', message: 'Already clocked in', details: null }),
  UNAUTHORIZED: () => ({ status: 401, code: 'UNAUTHORIZED', message: 'Authentication required', details: null }),
  SERVER_ERROR: () => ({ status: 500, code: 'INTERNAL_ERROR', message: 'Internal server error', details: null }),
};

// Checks a rule from the control interface; gives an error text or null.
export function ruleProblem(rule) {
  if (!rule || typeof rule !== 'object' || Array.isArray(rule)) return 'a fault rule is a JSON object';
  if (rule.preset !== undefined && !PRESETS[rule.preset]) return `unknown preset ${rule.preset}`;
  if (rule.path !== undefined && typeof rule.path !== 'string') return 'path must be text';
  if (rule.drop !== undefined && rule.drop !== 'before' && rule.drop !== 'after') return 'drop must be "before" or "after"';
  if (rule.times !== undefined && !(Number.isInteger(rule.times) && rule.times > 0)) return 'times must be a positive integer';
  if (rule.status !== undefined && !(Number.isInteger(rule.status) && rule.status >= 100 && rule.status <= 599)) return 'status must be an HTTP status';
  if (rule.delayMs !== undefined && !(typeof rule.delayMs === 'number' && rule.delayMs >= 0)) return 'delayMs must be a number of milliseconds';
  return null;
}

function pathMatches(pattern, path) {
  if (pattern === undefined || pattern === '*') return true;
  if (pattern.endsWith('*')) return path.startsWith(pattern.slice(0, -1));
  return pattern === path;
}

// The first rule that applies to this request, its count taken; or null.
export function takeFault(state, method, path) {
  for (const rule of state.faults) {
    if (rule.remaining !== null && rule.remaining <= 0) continue;
    if (rule.method && rule.method.toUpperCase() !== method) continue;
    if (!pathMatches(rule.path, path)) continue;
    if (rule.remaining !== null) rule.remaining -= 1;
    return rule;
  }
  return null;
}

// The reply a rule makes, or null when it only delays or drops.
export function faultReply(rule, headers) {
  if (rule.body !== undefined) return { status: rule.status ?? 200, body: rule.body };
  if (!rule.preset && rule.status === undefined && rule.code === undefined) return null;
  const base = rule.preset ? PRESETS[rule.preset](headers) : { status: 400, code: 'ERROR', message: 'Error', details: null };
  const status = rule.status ?? base.status;
  const code = rule.code ?? base.code;
  const message = rule.message ?? base.message;
  const details = rule.details !== undefined ? rule.details : base.details;
  return { status, body: errorBody(code, message, details) };
}
