// The workspace's biometric punch devices (managed by IT admins and HR managers) and the
// employee's last punch on one of them.
import { ApiError, ok, validationError } from './http.js';

const MANAGERS = ['it admin', 'hr manager'];
const IPV4 = /^\d{1,3}(\.\d{1,3}){3}$/;

function devicesOf(state, tenant) {
  state.biometricDevices ??= new Map();
  if (!state.biometricDevices.has(tenant)) state.biometricDevices.set(tenant, []);
  return state.biometricDevices.get(tenant);
}

function requireManager(account) {
  const roles = (account.roleNames || []).map((r) => String(r).toLowerCase());
  if (!roles.some((r) => MANAGERS.includes(r))) throw new ApiError(403, 'FORBIDDEN', 'You do not have permission to manage biometric devices');
}

// The device fields of a body; on a change only the fields present are checked.
function deviceFields(body, partial) {
  const b = body && typeof body === 'object' ? body : {};
  const out = {};
  const details = [];
  const has = (k) => b[k] !== undefined || !partial;
  if (has('name')) {
    if (typeof b.name !== 'string' || !b.name.trim()) details.push({ field: 'name', message: 'name is required' });
    else out.name = b.name.trim();
  }
  if (has('ip')) {
    if (typeof b.ip !== 'string' || !IPV4.test(b.ip.trim())) details.push({ field: 'ip', message: 'ip must be an IPv4 address' });
    else out.ip = b.ip.trim();
  }
  if (has('port')) {
    if (!Number.isInteger(b.port) || b.port < 1 || b.port > 65535) details.push({ field: 'port', message: 'port must be 1-65535' });
    else out.port = b.port;
  }
  if (has('deviceType')) {
    if (b.deviceType !== 'in' && b.deviceType !== 'out') details.push({ field: 'deviceType', message: 'deviceType must be in or out' });
    else out.deviceType = b.deviceType;
  }
  if (b.isPrimary !== undefined || !partial) {
    if (b.isPrimary !== undefined && typeof b.isPrimary !== 'boolean') details.push({ field: 'isPrimary', message: 'isPrimary must be a boolean' });
    else out.isPrimary = b.isPrimary === true;
  }
  if (details.length) throw validationError(details);
  return out;
}

function findDevice(list, id) {
  const d = list.find((x) => String(x.id) === id);
  if (!d) throw new ApiError(404, 'NOT_FOUND', 'Device not found');
  return d;
}

function list({ state, account }) {
  requireManager(account);
  return ok(structuredClone(devicesOf(state, account.tenant)));
}

function create({ state, account, body }) {
  requireManager(account);
  const fields = deviceFields(body, false);
  state.seq.device = (state.seq.device || 0) + 1;
  const device = { id: state.seq.device, ...fields };
  devicesOf(state, account.tenant).push(device);
  return ok(structuredClone(device), {}, 201);
}

function change({ state, account, params, body }) {
  requireManager(account);
  const device = findDevice(devicesOf(state, account.tenant), params.id);
  Object.assign(device, deviceFields(body, true));
  return ok(structuredClone(device));
}

function remove({ state, account, params }) {
  requireManager(account);
  const all = devicesOf(state, account.tenant);
  const device = findDevice(all, params.id);
  all.splice(all.indexOf(device), 1);
  return ok({ deleted: true });
}

function sync({ state, account, body }) {
  requireManager(account);
  const days = body?.days;
  if (!Number.isInteger(days) || days < 1 || days > 15) throw validationError([{ field: 'days', message: 'days must be 1-15' }]);
  const devices = devicesOf(state, account.tenant).filter((d) => d.isPrimary);
  state.biometricSyncs ??= [];
  state.biometricSyncs.push({ tenant: account.tenant, days, at: new Date().toISOString() });
  return ok({ started: true, days, devices: devices.length });
}

// No device here records punches, so nobody has a last punch.
function lastPunch() {
  return ok(null);
}

const ID = /^\/settings\/biometric-devices\/([^/]+)$/;

export const deviceRoutes = [
  { method: 'GET', path: '/settings/biometric-devices', auth: true, handler: list },
  { method: 'POST', path: '/settings/biometric-devices', auth: true, handler: create },
  { method: 'POST', path: '/settings/biometric-devices/sync', auth: true, handler: sync },
  { method: 'PATCH', path: ID, params: ['id'], auth: true, handler: change },
  { method: 'DELETE', path: ID, params: ['id'], auth: true, handler: remove },
  { method: 'GET', path: '/attendance/me/last-biometric-punch', auth: true, handler: lastPunch },
];
