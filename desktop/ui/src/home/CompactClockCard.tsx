import { Fragment } from 'react';
import { useClockStore } from '../stores/clock';
import { formatHm, formatHms } from '../lib/format';
import { ProgressRing, ringProgressStep } from './ProgressRing';
import { useClockControl, useLiveClockFigure, useLiveClockText } from './useClockToggle';
import { useBreakSummary } from './breakSummary';
import { showsBreak } from './breakText';
import { ClockButton, ClockState } from './ClockButton';
import { clockedInAt } from './HeroClockCard';

// The card's counting figures are components of their own: a tick renders the clock alone each
// second, the session line once a minute, and the rest of the card not at all.
// The clock is a box of its text's width (the digits are all as wide), laid out and painted on its
// own, its text written by the tick without rendering: its change each second is one text node.
function TodayClock() {
  const ref = useLiveClockText((f) => (f.isClockedIn ? formatHms(f.todayTotalSec) : formatHm(f.todayTotalSec)));
  return <span ref={ref} className="ticking-figure font-mono text-lg font-semibold" data-testid="today-total" />;
}

function SessionLine() {
  const firstClockInMs = useClockStore((s) => s.firstClockInMs);
  const clockInMs = useClockStore((s) => s.clockInMs);
  // A tick compares the two minute figures alone; the time of day is written when they change.
  const session = useLiveClockFigure((f) => (f.isClockedIn ? formatHm(f.elapsed) : null));
  const left = useLiveClockFigure((f) => formatHm(f.remainingSec));
  const parts = session === null ? ['Not clocked in'] : [`${session} this session`, `in ${clockedInAt(firstClockInMs, clockInMs)}`, `${left} left`];
  // The line wraps between its parts, never inside one ("8h 00m" stays whole).
  return (
    <p className="text-[11px] text-muted-foreground" data-testid="session-line">
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && ' · '}
          <span className="whitespace-nowrap">{part}</span>
        </Fragment>
      ))}
    </p>
  );
}

const RING = { size: 38, stroke: 3.5 };

function DayRing() {
  // The share of the day in the ring's whole pixels: it renders when the arc moves, not each second.
  const progress = useLiveClockFigure((f) => ringProgressStep(f.progress, RING.size, RING.stroke));
  return <ProgressRing progress={progress} size={RING.size} stroke={RING.stroke} />;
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
