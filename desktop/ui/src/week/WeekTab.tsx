import { useClockStore } from '../stores/clock';
import { formatClockTime, formatHours, formatTimeText } from '../lib/format';
import { mergeClasses } from '../lib/cn';
import { summariseWeek, todayStatus, weekBars, type WeekSummary } from './weekSummary';

export function useWeekSummary(): WeekSummary {
  const stats = useClockStore((s) => s.weeklyStats);
  const schedule = useClockStore((s) => s.weekSchedule);
  const shift = useClockStore((s) => s.shift);
  const live = useClockStore((s) => s.liveElapsedSec);
  return summariseWeek(stats, schedule, shift, live, new Date());
}

const TONES = { green: 'bg-emerald-500', amber: 'bg-amber-400', grey: 'bg-muted' };

export function WeekBars({ week, height = 92 }: { week: WeekSummary; height?: number }) {
  const { bars, targetPct } = weekBars(week);
  return (
    <div>
      <div className="flex gap-1.5 text-center text-[10px] text-muted-foreground">
        {bars.map((b, i) => (
          <span key={week.days[i].date} className="flex-1 tabular-nums">
            {b.valueText}
          </span>
        ))}
      </div>
      <div className="relative mt-1 flex items-end gap-1.5" style={{ height }}>
        {bars.map((b, i) => (
          <div
            key={week.days[i].date}
            className={mergeClasses('flex-1 rounded-md', TONES[b.tone], b.ring && 'ring-2 ring-primary ring-offset-1')}
            style={{ height: `${b.heightPct}%` }}
          />
        ))}
        <div className="pointer-events-none absolute inset-x-0 border-t border-dashed border-primary/60" style={{ bottom: `${targetPct}%` }}>
          <span className="absolute -top-3.5 right-0 text-[9px] text-primary">{Math.round(week.dailyTargetHours * 100) / 100}h</span>
        </div>
      </div>
      <div className="mt-1 flex gap-1.5 text-center text-[11px]">
        {week.days.map((d) => (
          <span key={d.date} className={mergeClasses('flex-1', d.isToday && 'font-bold', d.isOff && 'opacity-40')}>
            {d.dayName}
          </span>
        ))}
      </div>
    </div>
  );
}

/** The note on hours added by approved corrections, or null when there are none. */
export function regularizedNote(week: WeekSummary): string | null {
  if (!(week.regularizedHours > 0)) return null;
  const days = week.days.filter((d) => d.regularizedHours > 0);
  const where = days.length === 1 ? ` on ${days[0].dayName}` : days.length > 1 ? ` across ${days.length} days` : '';
  return `Includes ${formatHours(week.regularizedHours)} added by approved regularization${where}.`;
}

const TONE_TEXT = { red: 'text-red-600', green: 'text-emerald-600', amber: 'text-amber-600' };

export function WeekTab() {
  const week = useWeekSummary();
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const firstClockInMs = useClockStore((s) => s.firstClockInMs);
  const clockInMs = useClockStore((s) => s.clockInMs);
  const today = week.today;
  const inMs = firstClockInMs ?? clockInMs;
  const status = todayStatus(today, isClockedIn);
  const note = regularizedNote(week);
  const rows: [string, string, string?][] = [
    ['Clocked in', inMs !== null ? formatClockTime(new Date(inMs)) : formatTimeText(today?.clockIn)],
    ['Clocked out', isClockedIn ? 'Working…' : formatTimeText(today?.clockOut)],
    ['Worked', formatHours(today?.hours ?? 0)],
  ];
  if (today && today.regularizedHours > 0) rows.push(['Of which regularized', formatHours(today.regularizedHours)]);
  rows.push(['Status', status.text, status.tone ? TONE_TEXT[status.tone] : undefined]);

  return (
    <div className="flex flex-col gap-4 p-4 animate-fade-in">
      <div>
        <h1 className="text-lg font-semibold">This week</h1>
        <p className="text-xs text-muted-foreground">{week.rangeLabel}</p>
      </div>
      <section className="rounded-2xl bg-white p-4 shadow-card">
        <div className="mb-3 flex items-baseline justify-between">
          <span className="text-sm text-muted-foreground">Total</span>
          <span className="text-xl font-semibold tabular-nums">{formatHours(week.totalHours)}</span>
        </div>
        <WeekBars week={week} height={104} />
        <div className="mt-3 flex flex-wrap gap-3 text-[11px] text-muted-foreground">
          <span className="flex items-center gap-1">
            <span className="h-2 w-2 rounded-full bg-emerald-500" /> Full day
          </span>
          <span className="flex items-center gap-1">
            <span className="h-2 w-2 rounded-full bg-amber-400" /> Partial
          </span>
          {week.breakMinutes > 0 && <span>{week.breakMinutes}m break/day</span>}
        </div>
        {note && <p className="mt-2 text-xs text-primary">{note}</p>}
      </section>
      <section className="rounded-2xl bg-white p-4 shadow-card">
        <h2 className="mb-2 text-sm font-semibold">Today</h2>
        <dl className="divide-y divide-border text-sm">
          {rows.map(([label, value, tone]) => (
            <div key={label} className="flex justify-between py-1.5">
              <dt className="text-muted-foreground">{label}</dt>
              <dd className={mergeClasses('font-medium tabular-nums', tone)}>{value}</dd>
            </div>
          ))}
        </dl>
      </section>
    </div>
  );
}
