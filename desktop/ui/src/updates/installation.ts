import { create } from 'zustand';
import { invoke } from '../shell';
import type { Update } from '../shell/updater';
import { leaveProgram, type ProgramEnd } from '../lib/sessionEnd';
import { carrySessionOverRestart, dropSessionCarry } from '../stores/auth';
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

/**
 * Before the program ends for an update: the tracking loops send what they hold and a break in
 * progress ends at this instant; what cannot be sent is kept for the employee. Then `end`.
 */
function finishProgramWork(end: ProgramEnd): Promise<void> {
  return leaveProgram(undefined, undefined, end);
}

/**
 * Hands the update to the helper, which ends the program shortly after it accepts and starts
 * `release` again: that start carries this session on. The mark is set before the hand-over, as
 * the program may end before the helper's answer is read, and taken back when the helper does
 * not install.
 */
async function handOverToHelper(release: string | null): Promise<HelperInstall> {
  carrySessionOverRestart(release);
  const result = await installUpdateViaHelper();
  if (result !== 'installing') {
    dropSessionCarry();
    return result;
  }
  carrySessionOverRestart(release);
  await finishProgramWork('program');
  return result;
}

/** The shell's restart after its updater installed `release`: the new process carries this session on. */
async function restartForUpdate(release: string): Promise<void> {
  await finishProgramWork(async () => {
    carrySessionOverRestart(release);
    try {
      await invoke('restart_app');
    } catch (err) {
      dropSessionCarry();
      throw err;
    }
  });
}

async function helperThenUpdater(offer: () => Promise<Update | null>): Promise<PressResult> {
  // The offer names the release the helper installs from the same channel; a failed check is
  // the shell updater's failure, after the helper has had its turn.
  const known = await offer().then(
    (update) => ({ update }),
    (err: unknown) => ({ update: null, err }),
  );
  const helper = await handOverToHelper(known.update?.version ?? null);
  if (helper === 'installing' || helper === 'refused') return helper;
  if ('err' in known) throw known.err;
  const { update } = known;
  if (!update) return 'no_update';
  await update.downloadAndInstall();
  await restartForUpdate(update.version);
  return 'installing';
}

/**
 * "Update Now" of the banner and the gate (not on macOS): `offer` (the banner's update, or a
 * fresh check for the gate) names the release; the helper first, else the shell's updater
 * installs that offer, then the restart.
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

/**
 * The silent updater's hand-over of `release` to the helper; null, with nothing asked, while one
 * is in flight.
 */
export async function installSilently(release: string): Promise<HelperInstall | null> {
  if (!begin()) return null;
  let result: HelperInstall = 'refused';
  try {
    result = await handOverToHelper(release);
  } finally {
    if (result !== 'installing') end();
  }
  return result;
}
