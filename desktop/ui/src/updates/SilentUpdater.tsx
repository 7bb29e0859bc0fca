import { useEffect } from 'react';
import { rendererLog } from '../lib/log';
import { userAgentIsWindows } from '../lib/platform';
import { readLocal, writeLocal } from '../api/storage';
import { checkUpdater } from './common';
import { installSilently, useUpdateInstallStore } from './installation';

// On Windows, hands a newer release to the privileged helper without asking.

export const SILENT_FIRST_MS = 60_000;
export const SILENT_EVERY_MS = 15 * 60 * 1000;
export const SILENT_SAME_VERSION_MS = 6 * 60 * 60 * 1000;
const ATTEMPT_KEY = 'silentUpdateAttempt';

function lastAttempt(): { version: string; at: number } | null {
  try {
    const v = JSON.parse(readLocal(ATTEMPT_KEY) ?? 'null') as { version?: unknown; at?: unknown } | null;
    return v && typeof v.version === 'string' && typeof v.at === 'number' ? { version: v.version, at: v.at } : null;
  } catch {
    return null;
  }
}

const installing = () => useUpdateInstallStore.getState().installing;

export async function trySilentUpdate(): Promise<void> {
  // An installation in flight (the banner's or the gate's) runs on undisturbed: this run stands
  // aside and leaves its version untried.
  if (installing()) return;
  const offer = await checkUpdater();
  if (!offer) return;
  const prev = lastAttempt();
  const now = Date.now();
  if (prev && prev.version === offer.version && now - prev.at < SILENT_SAME_VERSION_MS) return;
  if (installing()) return;
  writeLocal(ATTEMPT_KEY, JSON.stringify({ version: offer.version, at: now }));
  const result = await installSilently(offer.version);
  if (result === 'installing') rendererLog('info', `[update] the helper is installing ${offer.version}`);
  else if (result === 'no_helper') rendererLog('info', `[update] ${offer.version} is left to the update banner`);
}

export function SilentUpdater(): null {
  useEffect(() => {
    if (!userAgentIsWindows()) return;
    let running = false;
    const run = async () => {
      if (running) return;
      running = true;
      try {
        await trySilentUpdate();
      } catch (err) {
        console.error('Silent update failed:', err);
      } finally {
        running = false;
      }
    };
    let every: ReturnType<typeof setInterval> | null = null;
    const first = setTimeout(() => {
      void run();
      every = setInterval(() => void run(), SILENT_EVERY_MS);
    }, SILENT_FIRST_MS);
    return () => {
      clearTimeout(first);
      if (every) clearInterval(every);
    };
  }, []);
  return null;
}
