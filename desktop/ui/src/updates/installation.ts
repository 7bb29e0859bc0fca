import { create } from 'zustand';
import { invoke } from '../shell';
import { leaveProgram } from '../lib/sessionEnd';
import type { Update } from '../shell/updater';
import { installsAlready, installUpdateViaHelper, type HelperInstall } from './common';

// The page's one update installation in flight, whichever entry point starts it: the update
// banner (on Home and in the profile), the update gate and the silent updater all start it here
// and all show it as installing while it runs; none starts another meanwhile. It runs on to its
// restart when the component that started it has gone (Home's banner at a clock-in).

interface UpdateInstallState {
  installing: boolean;
}

export const useUpdateInstallStore = create<UpdateInstallState>(() => ({ installing: false }));

/** Tests begin each case as a fresh page load. */
export function resetUpdateInstallState(): void {
  useUpdateInstallStore.setState({ installing: false });
}

function begin(): boolean {
  if (useUpdateInstallStore.getState().installing) return false;
  useUpdateInstallStore.setState({ installing: true });
  return true;
}

function end(): void {
  useUpdateInstallStore.setState({ installing: false });
}

export type PressResult = 'installing' | 'refused' | 'no_update' | 'failed' | 'busy';

async function helperThenUpdater(offer: () => Promise<Update | null>): Promise<PressResult> {
  const helper = await installUpdateViaHelper();
  if (helper === 'installing' || helper === 'refused') return helper;
  const update = await offer();
  if (!update) return 'no_update';
  await update.downloadAndInstall();
  await leaveProgram();
  await invoke('restart_app');
  return 'installing';
}

/**
 * "Update Now" of the banner and the gate (not on macOS): the helper first, else the shell's
 * updater with `offer` (the banner's update, or a fresh check for the gate), then the restart.
 * "installing" keeps the installation in flight, as the program ends for it; the shell's updater
 * refusing because another installation runs counts as installing too. "busy": one was already in
 * flight, and nothing was started.
 */
export async function installUpdate(offer: () => Promise<Update | null>): Promise<PressResult> {
  if (!begin()) return 'busy';
  let result: PressResult = 'failed';
  try {
    result = await helperThenUpdater(offer);
  } catch (err) {
    if (installsAlready(err)) result = 'installing';
  } finally {
    if (result !== 'installing') end();
  }
  return result;
}

/** The silent updater's hand-over to the helper; null, with nothing asked, while one is in flight. */
export async function installSilently(): Promise<HelperInstall | null> {
  if (!begin()) return null;
  let result: HelperInstall = 'refused';
  try {
    result = await installUpdateViaHelper();
  } finally {
    if (result !== 'installing') end();
  }
  return result;
}
