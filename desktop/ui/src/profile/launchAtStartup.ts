import { readLocal, writeLocal } from '../api/storage';

export const AUTOSTART_KEY = 'autostart_initialized';

export interface AutostartFacility {
  isEnabled(): Promise<boolean>;
  enable(): Promise<unknown>;
  disable(): Promise<unknown>;
}

export const loadAutostart = (): Promise<AutostartFacility> => import('../shell/autostart');

/**
 * The launch-at-login state; the first time on this computer it is switched on once.
 * Throws when the facility fails (the state is then unknown).
 */
export async function readLaunchAtStartup(facility: AutostartFacility): Promise<boolean> {
  const enabled = await facility.isEnabled();
  if (readLocal(AUTOSTART_KEY) !== null) return enabled;
  if (!enabled) await facility.enable();
  writeLocal(AUTOSTART_KEY, '1');
  return true;
}
