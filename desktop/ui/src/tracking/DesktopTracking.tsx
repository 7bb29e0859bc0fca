import { useEffect, useRef, useState } from 'react';
import { ShieldAlert } from 'lucide-react';
import { useClockStore } from '../stores/clock';
import { blockedTargetIsCurrent, useBlockedAppStore, useDesktopConfigStore } from '../stores/desktopConfig';
import { bringAppToFront } from '../stores/idle';
import { useFullWindowHold } from '../stores/windowMode';
import { IS_MAC } from '../lib/platform';
import { beforeSessionEnd } from '../lib/sessionEnd';
import { invoke } from '../shell';
import { reportViolation } from './helpers';
import {
  maybeInstallHelper,
  sendHeldUploads,
  startAppUsage,
  startBlockedAppWatch,
  startFrozenScreenDetector,
  startPeriodicInputDetector,
  startScreenshots,
  syncHostsBlock,
  type Stop,
} from './loops';

// The desktop tracking controller: runs each monitoring loop while clocked in and its setting is
// on, sends what the employee's earlier runs left held, and keeps the hosts block and the
// privileged helper in line with the blocked lists.

function useLoop(running: Set<Stop>, active: boolean, start: () => Stop, deps: unknown[]): void {
  useEffect(() => {
    if (!active) return;
    const stop = start();
    running.add(stop);
    return () => {
      running.delete(stop);
      void stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, ...deps]);
}

export function DesktopTracking() {
  const clockedIn = useClockStore((s) => s.isClockedIn);
  const screenshot = useDesktopConfigStore((s) => s.config.screenshot);
  const appUsage = useDesktopConfigStore((s) => s.config.appUsage.enabled);
  const integrity = useDesktopConfigStore((s) => s.config.idleIntegrity.enabled);
  const blockedApps = useDesktopConfigStore((s) => s.config.blockedApps);
  const blockedDomains = useDesktopConfigStore((s) => s.config.blockedDomains);
  const serverRead = useDesktopConfigStore((s) => s.serverReads > 0);
  const appsKey = blockedApps.join('\n');
  const domainsKey = blockedDomains.join('\n');
  const helperDone = useRef(false);
  const running = useRef(new Set<Stop>()).current;

  useLoop(running, clockedIn && screenshot.enabled, () => startScreenshots(screenshot.intervalSeconds), [screenshot.intervalSeconds]);
  useLoop(running, clockedIn && appUsage, startAppUsage, []);
  useLoop(running, clockedIn && integrity, startFrozenScreenDetector, []);
  useLoop(running, clockedIn && integrity, startPeriodicInputDetector, []);
  useLoop(running, clockedIn && blockedApps.length > 0, () => startBlockedAppWatch(blockedApps), [appsKey]);

  // What this employee's earlier runs collected and the service has not answered goes at once,
  // clocked in or not.
  useEffect(() => {
    void sendHeldUploads();
  }, []);

  // Sign-out stops the loops first, so their last uploads still carry the session's tokens.
  useEffect(
    () =>
      beforeSessionEnd(async () => {
        const stops = [...running];
        running.clear();
        await Promise.all(stops.map((stop) => stop()));
      }),
    [running],
  );

  // The block follows the blocked domains: it is synced once the first successful read has
  // arrived (at mount when it already has) and again whenever the list changes, not at every
  // read, so a declined elevation prompt does not come back with each refresh. Only a
  // configuration the service sent may change it: the defaults before the first successful read
  // (or after a failed one) hold no domains, and writing them would lift the block.
  useEffect(() => {
    if (serverRead) void syncHostsBlock(useDesktopConfigStore.getState().config.blockedDomains);
  }, [serverRead, domainsKey]);

  useEffect(() => {
    if (IS_MAC || helperDone.current || (blockedApps.length === 0 && blockedDomains.length === 0)) return;
    void maybeInstallHelper().then((done) => {
      if (done) helperDone.current = true;
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [appsKey, domainsKey]);

  return null;
}

const COUNTDOWN_S = 10;

/** Warns about the blocked application in front and closes it when the countdown ends. */
export function BlockedAppModal() {
  const target = useBlockedAppStore((s) => s.target);
  const [countdown, setCountdown] = useState(COUNTDOWN_S);
  const closedFor = useRef<object | null>(null);
  useFullWindowHold(target !== null, 'blocked-app');

  const closeApp = () => {
    const t = useBlockedAppStore.getState().target;
    if (!t || closedFor.current === t || !blockedTargetIsCurrent()) return;
    closedFor.current = t;
    void (async () => {
      if (t.pid) {
        try {
          await invoke('terminate_process', { pid: t.pid });
        } catch (err) {
          console.warn('[BlockedApp] terminate_process failed for pid', t.pid, err);
        }
      }
      // The report goes out on its own: nothing waits for its outcome, so the modal does not
      // stand at zero and the watch does not pause while the service is slow or away.
      if (useBlockedAppStore.getState().target !== t) return; // its session ended meanwhile
      void reportViolation(t.matchedValue, t.windowTitle, 'blocked');
      useBlockedAppStore.getState().clear();
    })();
  };

  useEffect(() => {
    if (!target) return;
    // A target of an ended session (its pid may name another program by now) is dropped unseen.
    if (!blockedTargetIsCurrent()) {
      useBlockedAppStore.getState().clear();
      return;
    }
    setCountdown(COUNTDOWN_S);
    void bringAppToFront();
    void reportViolation(target.matchedValue, target.windowTitle, 'warned');
    let left = COUNTDOWN_S;
    const timer = setInterval(() => {
      left -= 1;
      setCountdown(Math.max(0, left));
      if (left <= 0) {
        clearInterval(timer);
        closeApp();
      }
    }, 1000);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target]);

  if (!target || !blockedTargetIsCurrent()) return null;
  return (
    <div className="fixed inset-0 z-[1000] flex items-center justify-center bg-slate-900/60 p-6 backdrop-blur-sm" role="dialog" aria-modal="true">
      <div className="w-full max-w-sm rounded-2xl bg-white p-6 text-center shadow-2xl">
        <ShieldAlert className="mx-auto h-10 w-10 text-rose-600" aria-hidden />
        <h2 className="mt-3 text-lg font-semibold text-slate-900">App not allowed</h2>
        <p className="mt-2 text-sm text-slate-600">
          <strong>{target.appName}</strong> is blocked by your company policy. It will be closed automatically in:
        </p>
        <div className="mt-4 text-5xl font-bold tabular-nums text-rose-600" data-testid="blocked-countdown">
          {countdown}
        </div>
        <div className="text-xs text-slate-500">seconds</div>
        <div className="mt-3 h-1.5 w-full overflow-hidden rounded-full bg-slate-100">
          <div className="h-full bg-rose-500 transition-all" style={{ width: `${(countdown / COUNTDOWN_S) * 100}%` }} />
        </div>
        <p className="mt-4 text-sm text-slate-600">Please save your work and switch to an allowed app.</p>
        <button type="button" className="mt-4 w-full rounded-lg bg-rose-600 py-2 text-sm font-medium text-white hover:bg-rose-700" onClick={closeApp}>
          Close now
        </button>
      </div>
    </div>
  );
}

export default DesktopTracking;
