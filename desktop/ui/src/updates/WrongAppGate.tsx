import { useState, type ReactElement } from 'react';
import { ExternalLink, ShieldAlert } from 'lucide-react';
import { openExternal } from '../lib/openExternal';
import { useAppGateStore } from '../stores/gates';
import { useFullWindowHold } from '../stores/windowMode';
import { GateScreen } from './GateScreen';

/** The full-window screen while the service says this build does not belong to the workspace. */
export function WrongAppGate(): ReactElement | null {
  const { blocked, details, message } = useAppGateStore();
  const [error, setError] = useState<string | null>(null);
  useFullWindowHold(blocked, 'wrong-app');
  if (!blocked) return null;

  const name = details?.requiredAppName || 'the correct app';
  const open = async () => {
    setError(null);
    const url = details?.downloadUrl;
    if (!url) {
      setError('Ask your HR administrator for the correct download link.');
      return;
    }
    if (!(await openExternal(url))) setError(`Could not open the download page. Visit ${url}`);
  };

  return (
    <GateScreen icon={<ShieldAlert className="h-7 w-7 text-indigo-600" aria-hidden="true" />} title="Wrong app for this workspace" error={error}>
      <p className="mt-2 text-sm text-gray-600">
        {message || `This build can't be used with your workspace. Install ${name} to continue.`}
      </p>
      {details ? (
        <p className="mt-2 text-xs text-gray-500">
          Installed: {details.callerAppName ?? '—'} · Required: {details.requiredAppName ?? '—'}
        </p>
      ) : null}
      <button
        type="button"
        onClick={() => void open()}
        className="mt-5 flex w-full items-center justify-center gap-2 rounded-lg bg-indigo-600 py-2.5 text-sm font-semibold text-white hover:bg-indigo-700"
      >
        Download {name}
        <ExternalLink className="h-4 w-4" aria-hidden="true" />
      </button>
      <p className="mt-3 text-xs text-gray-500">Uninstall this app after installing {name}.</p>
    </GateScreen>
  );
}
