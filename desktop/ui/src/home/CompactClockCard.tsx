import { useClockStore } from '../stores/clock';
import { formatHm, formatHms } from '../lib/format';
import { ProgressRing } from './ProgressRing';
import { useClockControl, useLiveClockFigure } from './useClockToggle';
import { useBreakSummary } from './breakSummary';
import { showsBreak } from './breakText';
import { ClockButton, ClockState } from './ClockButton';
import { clockedInAt } from './HeroClockCard';

// The card's counting figures are components of their own: a tick renders the clock alone each
// second, the session line once a minute, and the rest of the card not at all.
function TodayClock() {
  const text = useLiveClockFigure((f) => (f.isClockedIn ? formatHms(f.todayTotalSec) : formatHm(f.todayTotalSec)));
  return <span className="font-mono text-lg font-semibold tabular-nums">{text}</span>;
}

function SessionLine() {
  const firstClockInMs = useClockStore((s) => s.firstClockInMs);
  const clockInMs = useClockStore((s) => s.clockInMs);
  const text = useLiveClockFigure((f) =>
    f.isClockedIn
      ? `${formatHm(f.elapsed)} this session · in ${clockedInAt(firstClockInMs, clockInMs)} · ${formatHm(f.remainingSec)} left`
      : 'Not clocked in',
  );
  return <p className="truncate text-[11px] text-muted-foreground">{text}</p>;
}

function DayRing() {
  const progress = useLiveClockFigure((f) => f.progress);
  return <ProgressRing progress={progress} size={38} stroke={3.5} />;
}

/** The small clock card at the top of the Tasks tab. */
export function CompactClockCard() {
  const t = useClockControl();
  const breaks = useBreakSummary();
  const regularized = useClockStore((s) => s.todayRegularizedHours);
  const error = useClockStore((s) => s.error);
  return (
    <section className="rounded-2xl bg-white p-3 shadow-card">
      <div className="flex items-center gap-3">
        <DayRing />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <TodayClock />
            <ClockState on={t.isClockedIn} />
          </div>
          <SessionLine />
          {regularized > 0 && <p className="text-[11px] text-primary">Includes {formatHm(Math.round(regularized * 3600))} regularized</p>}
          {showsBreak(breaks) && (
            <p className="text-[11px] text-muted-foreground" title={breaks.pendingSec > 0 ? `${formatHm(breaks.pendingSec)} of this is waiting on approval` : 'Break time recorded today'}>
              {breaks.onBreak ? 'On break · ' : 'Break '}
              {formatHm(breaks.totalSec)} today
            </p>
          )}
          {breaks.error && (
            <p className="text-[11px] text-amber-700" role="status">
              {breaks.error}
            </p>
          )}
        </div>
        <ClockButton t={t} className="px-4 py-2" />
      </div>
      {error && (
        <p role="alert" className="mt-2 text-xs text-red-700">
          {error}
        </p>
      )}
    </section>
  );
}
