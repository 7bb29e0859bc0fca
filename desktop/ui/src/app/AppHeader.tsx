import { Minimize2 } from 'lucide-react';
import { useClockStore } from '../stores/clock';
import { useDesktopConfigStore } from '../stores/desktopConfig';
import { useTaskTimerStore } from '../stores/taskTimer';
import { PulseDot } from '../lib/PulseDot';

/** What the monitoring chip names, or null when nothing is monitored. */
export function monitoringWhat(config: unknown): string | null {
  const c = config as { screenshot?: { enabled?: boolean }; appUsage?: { enabled?: boolean } } | null;
  const parts = [c?.screenshot?.enabled === true && 'screenshots', c?.appUsage?.enabled === true && 'app usage'].filter(Boolean);
  return parts.length ? parts.join(' + ') : null;
}

export function AppHeader({ onMinimise }: { onMinimise(): void }) {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const config = useDesktopConfigStore((s) => s.config);
  const running = useTaskTimerStore((s) => s.activeTaskId !== null);
  const what = isClockedIn ? monitoringWhat(config) : null;
  return (
    <header className="header-gradient flex items-center gap-2 px-4 py-3 text-white">
      <img src="/qorva-logo.svg" alt="Qorva HR" className="h-[18px]" />
      <div className="flex-1" />
      {what && (
        <span
          className="flex items-center gap-1.5 rounded-full bg-rose-500/90 px-2 py-0.5 text-[11px] font-medium"
          title={`Workplace monitoring is active (${what}) per your company's time tracking policy`}
        >
          <PulseDot className="h-1.5 w-1.5 bg-white" />
          Monitoring
        </span>
      )}
      {running && (
        <button type="button" title="Minimise to timer" aria-label="Minimise to timer" onClick={onMinimise} className="rounded-lg p-1.5 hover:bg-white/15">
          <Minimize2 className="h-4 w-4" aria-hidden />
        </button>
      )}
    </header>
  );
}
