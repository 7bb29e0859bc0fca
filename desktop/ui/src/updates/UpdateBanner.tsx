import { useEffect, useRef, useState, type ReactElement } from 'react';
import { CheckCircle2, Download, Loader2, X } from 'lucide-react';
import type { Update } from '../shell/updater';
import { readLocal, writeLocal } from '../api/storage';
import { openExternal } from '../lib/openExternal';
import { userAgentIsMac } from '../lib/platform';
import { checkUpdater, DOWNLOAD_PAGE_URL } from './common';
import { installUpdate, useUpdateInstallStore } from './installation';

// The optional update offer of the home screen and the profile, checked once a day or on demand.

export const AUTO_CHECK_EVERY_MS = 24 * 60 * 60 * 1000;
export const LATEST_NOTE_MS = 3_000;
const LAST_CHECK_KEY = 'lastUpdateCheck';

let manualCheck: (() => void) | null = null;

/** The mounted banner's manual check; nothing when no banner is mounted. */
export function triggerUpdateCheck(): void {
  manualCheck?.();
}

export function UpdateBanner(): ReactElement | null {
  const [checking, setChecking] = useState(false);
  const [latestNote, setLatestNote] = useState(false);
  const [update, setUpdate] = useState<Update | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const busy = useUpdateInstallStore((s) => s.installing);
  const [refused, setRefused] = useState(false);
  const alive = useRef(true);

  const check = async (manual: boolean) => {
    setChecking(true);
    try {
      const offer = await checkUpdater();
      // A finished check counts for the daily limit even when the banner has gone meanwhile.
      writeLocal(LAST_CHECK_KEY, String(Date.now()));
      if (!alive.current) return;
      if (offer) {
        setUpdate(offer);
        setDismissed(false);
      } else if (manual) {
        setLatestNote(true);
        setTimeout(() => alive.current && setLatestNote(false), LATEST_NOTE_MS);
      }
    } catch (err) {
      console.error('Update check failed:', err);
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    const last = Number(readLocal(LAST_CHECK_KEY));
    if (!Number.isFinite(last) || last <= 0 || Date.now() - last >= AUTO_CHECK_EVERY_MS) void check(false);
    const mine = () => void check(true);
    manualCheck = mine;
    return () => {
      alive.current = false;
      if (manualCheck === mine) manualCheck = null;
    };
  }, []);

  const mac = userAgentIsMac();
  const install = async () => {
    if (!update) return;
    if (mac) {
      await openExternal(DOWNLOAD_PAGE_URL);
      return;
    }
    const offer = update;
    if ((await installUpdate(async () => offer)) === 'refused' && alive.current) setRefused(true);
  };

  if (checking) {
    return (
      <div className="flex items-center gap-2 rounded-xl bg-gray-50 px-4 py-3 text-sm text-gray-600">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
        Checking for updates...
      </div>
    );
  }
  if (latestNote) {
    return (
      <div className="flex items-center gap-2 rounded-xl bg-green-50 px-4 py-3 text-sm text-green-700">
        <CheckCircle2 className="h-4 w-4" aria-hidden="true" />
        You're on the latest version
      </div>
    );
  }
  if (!update || dismissed) return null;
  return (
    <div className="flex items-center gap-3 rounded-xl border border-indigo-100 bg-indigo-50 px-4 py-3">
      <Download className="h-5 w-5 shrink-0 text-indigo-600" aria-hidden="true" />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold text-gray-900">Update Available</p>
        <p className="text-xs text-gray-600">{refused ? "Couldn't install — try again in a few minutes" : `v${update.version}`}</p>
      </div>
      <button
        type="button"
        disabled={busy}
        onClick={() => void install()}
        className="rounded-lg bg-indigo-600 px-3 py-1.5 text-xs font-semibold text-white hover:bg-indigo-700 disabled:opacity-60"
      >
        {busy ? 'Installing...' : mac ? 'Download' : 'Update Now'}
      </button>
      <button type="button" aria-label="Close" onClick={() => setDismissed(true)} className="rounded p-1 text-gray-400 hover:text-gray-600">
        <X className="h-4 w-4" aria-hidden="true" />
      </button>
    </div>
  );
}
