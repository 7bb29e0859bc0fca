import { Loader2, LogIn, LogOut } from 'lucide-react';
import { mergeClasses } from '../lib/cn';
import type { ClockControl } from './useClockToggle';

/** "Clock in" / "Clock out", shared by both clock cards. */
export function ClockButton({ t, className }: { t: ClockControl; className?: string }) {
  const disabled = t.loading || t.clockInBlocked || t.adminGateBlocked;
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={() => void t.toggle()}
      className={mergeClasses(
        'flex items-center justify-center gap-2 rounded-xl py-3 text-sm font-semibold text-white disabled:opacity-60',
        t.isClockedIn ? 'bg-rose-500' : 'bg-primary',
        className,
      )}
    >
      {t.loading ? (
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
      ) : t.isClockedIn ? (
        <LogOut className="h-4 w-4" aria-hidden />
      ) : (
        <LogIn className="h-4 w-4" aria-hidden />
      )}
      {t.isClockedIn ? 'Clock out' : 'Clock in'}
    </button>
  );
}

/** The clock state in words for screen readers (the cards show it by their figures). */
export function ClockState({ on }: { on: boolean }) {
  return (
    <span data-testid="clock-state" className="sr-only">
      {on ? 'Clocked in' : 'Not clocked in'}
    </span>
  );
}
