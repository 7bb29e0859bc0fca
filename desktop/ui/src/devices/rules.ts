// Who may manage the workspace's punch devices, and the checks of the device form.

export interface Device {
  id: string | number;
  name: string;
  ip: string;
  port: number;
  deviceType: 'in' | 'out';
  isPrimary: boolean;
}

export type DeviceFields = Omit<Device, 'id'>;

const MANAGER_ROLES = ['it admin', 'hr manager'];

export function canManageBiometrics(user: Record<string, unknown> | null | undefined): boolean {
  if (!user) return false;
  const roles = Array.isArray(user.roleNames) ? user.roleNames : [];
  return roles.some((r) => typeof r === 'string' && MANAGER_ROLES.includes(r.toLowerCase()));
}

export interface DeviceInput {
  name: string;
  ip: string;
  port: string;
  deviceType: string;
}

export type DeviceErrors = Partial<Record<'name' | 'ip' | 'port' | 'deviceType', string>>;

/** The first failing rule of each field. */
export function validateDevice(input: DeviceInput): DeviceErrors {
  const errors: DeviceErrors = {};
  if (!input.name.trim()) errors.name = 'Device name is required';
  const ip = input.ip.trim();
  if (!ip) errors.ip = 'IP is required';
  else if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(ip)) errors.ip = 'Invalid IP';
  const port = input.port.trim();
  if (!port) errors.port = 'Port is required';
  else if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) errors.port = 'Port must be 1–65535';
  if (input.deviceType !== 'in' && input.deviceType !== 'out') errors.deviceType = 'Type is required';
  return errors;
}

export const MAX_SYNC_DAYS = 15;

/** A typed day count held within 1..15; null for an entry that is not a number. */
export function clampSyncDays(entry: string | number): number | null {
  const n = typeof entry === 'number' ? entry : entry.trim() === '' ? NaN : Number(entry);
  if (!Number.isFinite(n)) return null;
  return Math.min(MAX_SYNC_DAYS, Math.max(1, Math.floor(n)));
}

export const plural = (n: number) => `${n} day${n > 1 ? 's' : ''}`;

export function lastSyncLabel(lastSync: number | null, now: number): string | null {
  if (lastSync === null) return null;
  const sec = Math.max(0, Math.floor((now - lastSync) / 1000));
  if (sec < 60) return 'Last synced: just now';
  if (sec < 3600) return `Last synced: ${Math.floor(sec / 60)} min ago`;
  if (sec < 86_400) return `Last synced: ${Math.floor(sec / 3600)}h ago`;
  return `Last synced: ${new Date(lastSync).toLocaleString()}`;
}

/** The last-sync key of a workspace: the workspace id stored at sign-in, else "default". */
export function lastSyncKey(workspace: string | null | undefined): string {
  return `biometric_last_sync:${workspace ? workspace : 'default'}`;
}
