import { useEffect, useState, type ReactElement } from 'react';
import { ArrowRight, Loader2, RefreshCw } from 'lucide-react';
import apiClient from '../api/client';
import { PRODUCT_NAME } from '../api/config';
import { getVersion } from '../shell';
import { openExternal } from '../lib/openExternal';
import { userAgentIsMac } from '../lib/platform';
import { useUpdateRequiredStore } from '../stores/gates';
import { useFullWindowHold } from '../stores/windowMode';
import { checkUpdater, downloadUrlFor, FLAVOUR_PATH, osTarget } from './common';
import { installUpdate, useUpdateInstallStore } from './installation';
import { GateScreen } from './GateScreen';

// The full-window screen while the service no longer accepts this version: raised by the
// update check (re-read every 30 minutes) or by a clock-in refused for the version.

export const UPDATE_CHECK_EVERY_MS = 30 * 60 * 1000;

interface ServerRequirement {
  latestVersion: string | null;
  notes: string | null;
  downloadUrl: string | null;
}

let versionRead: Promise<string> | null = null;

/** The running version, read from the shell once ("unknown" when it cannot be read). */
function appVersion(): Promise<string> {
  if (!versionRead) {
    versionRead = getVersion().then(
      (v) => (typeof v === 'string' && v ? v : 'unknown'),
      () => 'unknown',
    );
  }
  return versionRead;
}

/** Tests begin each case as a fresh page load. */
export function resetForceUpdateState(): void {
  versionRead = null;
}

const text = (v: unknown) => (typeof v === 'string' && v ? v : null);

export function ForceUpdateGate(): ReactElement | null {
  const required = useUpdateRequiredStore((s) => s.required);
  const [server, setServer] = useState<ServerRequirement | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const busy = useUpdateInstallStore((s) => s.installing);
  const [error, setError] = useState<string | null>(null);
  const shown = !!server || !!required;
  useFullWindowHold(shown, 'force-update');

  useEffect(() => {
    let alive = true;
    const check = async () => {
      const v = await appVersion();
      if (!alive) return;
      setVersion(v);
      const target = osTarget();
      try {
        const reply = await apiClient.get(`${FLAVOUR_PATH}/check-update`, { params: target ? { version: v, target } : { version: v } });
        if (!alive) return;
        const d = (reply.data ?? {}) as Record<string, unknown>;
        setServer(
          d.force_update === true
            ? { latestVersion: text(d.latest_version), notes: text(d.notes), downloadUrl: text(d.download_url) }
            : null,
        );
      } catch {
        /* the gate keeps its state */
      }
    };
    void check();
    const timer = setInterval(() => void check(), UPDATE_CHECK_EVERY_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  if (!shown) return null;

  const mac = userAgentIsMac();
  const body = required
    ? required.message || `This version is no longer supported. Update to ${required.minVersion} or later to clock in.`
    : `A new version of ${PRODUCT_NAME} is required to continue. Please update to keep using the app.`;
  const current = version ?? required?.currentVersion ?? null;
  const target = server?.latestVersion ?? (required?.minVersion || null);

  const update = async () => {
    setError(null);
    const url = downloadUrlFor(server?.downloadUrl);
    if (mac) {
      if (!(await openExternal(url))) setError(`Could not open the download page. Visit ${url}`);
      return;
    }
    const result = await installUpdate(checkUpdater);
    if (result === 'refused') setError('The update could not be installed right now. Please try again in a few minutes.');
    else if (result === 'no_update') await openExternal(url);
    else if (result === 'failed') setError('Update failed. Please download the latest version manually.');
  };

  return (
    <GateScreen icon={<RefreshCw className="h-7 w-7 text-indigo-600" aria-hidden="true" />} title="Update Required" error={error}>
      <p className="mt-2 text-sm text-gray-600">{body}</p>
      <p className="mt-3 flex items-center justify-center gap-2 text-sm font-medium text-gray-700">
        <span>v{current ?? '—'}</span>
        <ArrowRight className="h-4 w-4" aria-label="to" />
        <span>v{target ?? '—'}</span>
      </p>
      {server?.notes ? (
        <div className="mt-3 max-h-32 overflow-y-auto whitespace-pre-line rounded-lg bg-gray-50 p-3 text-left text-xs text-gray-600">
          {server.notes}
        </div>
      ) : null}
      <button
        type="button"
        disabled={busy}
        onClick={() => void update()}
        className="mt-5 flex w-full items-center justify-center gap-2 rounded-lg bg-indigo-600 py-2.5 text-sm font-semibold text-white hover:bg-indigo-700 disabled:opacity-60"
      >
        {busy ? (
          <>
            <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
            Installing…
          </>
        ) : mac ? (
          'Download Update'
        ) : (
          'Update Now'
        )}
      </button>
    </GateScreen>
  );
}
