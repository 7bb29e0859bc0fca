import { useEffect, useRef, useState, type ReactElement } from 'react';
import { MonitorX } from 'lucide-react';
import { safeInvoke } from '../lib/log';
import { userAgentIsMac } from '../lib/platform';
import { useClockStore } from '../stores/clock';
import { useDesktopConfigStore } from '../stores/desktopConfig';
import { hasScreenRecordingPermission, openScreenRecordingSettings } from '../tracking/helpers';

/** macOS: asks for the screen-recording permission while screenshots or app usage are on. */
export function ScreenRecordingBanner(): ReactElement | null {
  const mac = userAgentIsMac();
  const config = useDesktopConfigStore((s) => s.config);
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const needed = mac && (config.screenshot.enabled || config.appUsage.enabled);
  const [missing, setMissing] = useState(false);
  const [asking, setAsking] = useState(false);
  const prompted = useRef(false);

  useEffect(() => {
    if (!needed) {
      setMissing(false);
      return;
    }
    let alive = true;
    void (async () => {
      let granted = await hasScreenRecordingPermission(false).catch(() => null);
      if (granted === false && !prompted.current) {
        prompted.current = true;
        await hasScreenRecordingPermission(true).catch(() => null);
        granted = await hasScreenRecordingPermission(false).catch(() => null);
      }
      if (alive) setMissing(granted === false);
    })();
    return () => {
      alive = false;
    };
  }, [needed, isClockedIn]);

  if (!needed || !missing) return null;

  const grant = async () => {
    setAsking(true);
    await hasScreenRecordingPermission(true).catch(() => null);
    const granted = await hasScreenRecordingPermission(false).catch(() => null);
    setMissing(granted === false);
    setAsking(false);
  };

  const button = 'rounded-lg border border-amber-300 bg-white px-2.5 py-1 text-xs font-medium text-amber-800 hover:bg-amber-100 disabled:opacity-60';
  return (
    <div className="rounded-xl border border-amber-200 bg-amber-50 px-4 py-3">
      <div className="flex items-start gap-2">
        <MonitorX className="mt-0.5 h-4 w-4 shrink-0 text-amber-600" aria-hidden="true" />
        <div>
          <p className="text-sm font-semibold text-amber-900">Screen Recording permission needed</p>
          <p className="mt-1 text-xs text-amber-800">
            Your company's time-tracking policy captures screenshots / app usage. macOS requires the Screen Recording
            permission. Grant it, then restart the app.
          </p>
        </div>
      </div>
      <div className="mt-2 flex gap-2">
        <button type="button" className={button} disabled={asking} onClick={() => void grant()}>
          {asking ? 'Checking…' : 'Grant Permission'}
        </button>
        <button type="button" className={button} onClick={() => void openScreenRecordingSettings()}>
          Open Settings
        </button>
        <button type="button" className={button} onClick={() => void safeInvoke('restart_app')}>
          Restart App
        </button>
      </div>
    </div>
  );
}
