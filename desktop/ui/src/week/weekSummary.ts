import { localDateKey, shiftHours, formatHours, type ShiftTimes } from '../lib/format';
import type { DayRow, ScheduleRow } from '../stores/clock';

export interface WeekDay {
  date: string;
  dayName: string;
  hours: number;
  expectedHours: number;
  isOff: boolean;
  isToday: boolean;
  hasData: boolean;
  isFull: boolean;
  regularizedHours: number;
  clockIn: string | null;
  clockOut: string | null;
}

export interface WeekSummary {
  days: WeekDay[];
  today: WeekDay | null;
  totalHours: number;
  regularizedHours: number;
  dailyTargetHours: number;
  breakMinutes: number;
  rangeLabel: string;
}

const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const localMidnight = (date: string) => new Date(`${date}T00:00:00`);
const shortDay = (date: string) => localMidnight(date).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });

/** The week's days with their targets and totals; today is the local date, as the week's dates are. */
export function summariseWeek(stats: DayRow[], schedule: ScheduleRow[], shift: ShiftTimes | null, liveElapsedSec: number, now: Date): WeekSummary {
  const todayKey = localDateKey(now);
  const fallback = shiftHours(shift);
  const days = stats.map((row): WeekDay => {
    const plan = schedule.find((s) => s.date === row.date);
    const isOff = plan?.isOff ?? false;
    const expectedHours = plan?.expectedHours ?? (isOff ? 0 : fallback);
    const isToday = row.date === todayKey;
    const base = Number(row.total_hours) || 0;
    const hours = isToday && liveElapsedSec > 0 ? base + liveElapsedSec / 3600 : base;
    const hasData = hours > 0;
    return {
      date: row.date,
      dayName: DAY_NAMES[localMidnight(row.date).getDay()] ?? '',
      hours,
      expectedHours,
      isOff,
      isToday,
      hasData,
      isFull: expectedHours > 0 ? hours >= expectedHours - 0.1 : hasData,
      regularizedHours: Number(row.regularized_hours) || 0,
      clockIn: row.clock_in,
      clockOut: row.clock_out,
    };
  });
  const targets = days.map((d) => d.expectedHours).filter((h) => h > 0);
  return {
    days,
    today: days.find((d) => d.isToday) ?? null,
    totalHours: days.reduce((a, d) => a + d.hours, 0),
    regularizedHours: days.reduce((a, d) => a + d.regularizedHours, 0),
    dailyTargetHours: targets.length ? targets.reduce((a, h) => a + h, 0) / targets.length : fallback,
    breakMinutes: Number(shift?.break_minutes) || 0,
    rangeLabel: days.length ? `${shortDay(days[0].date)} – ${shortDay(days[days.length - 1].date)}` : '',
  };
}

export type StatusTone = 'red' | 'green' | 'amber' | null;

/** Today's status line; the first matching rule wins. */
export function todayStatus(today: WeekDay | null, clockedIn: boolean): { text: string; tone: StatusTone } {
  if (!today) return { text: '—', tone: null };
  if (clockedIn) return { text: 'Working', tone: null };
  if (today.isOff) return { text: 'Day off', tone: null };
  if (!today.hasData) return { text: 'No punch', tone: 'red' };
  if (today.isFull) return { text: 'Full day', tone: 'green' };
  const short = today.expectedHours - today.hours;
  return { text: short > 0 ? `Partial · ${formatHours(short)} short` : 'Partial', tone: 'amber' };
}

export interface Bar {
  valueText: string;
  heightPct: number;
  tone: 'green' | 'amber' | 'grey';
  ring: boolean;
}

/** Bar heights as shares of the scale, and the target line's height. */
export function weekBars(week: Pick<WeekSummary, 'days' | 'dailyTargetHours'>): { bars: Bar[]; targetPct: number } {
  const scale = Math.max(week.dailyTargetHours, ...week.days.map((d) => d.hours), 1);
  const bars = week.days.map((d) => ({
    valueText: d.hasData ? d.hours.toFixed(1) : '–',
    heightPct: d.hasData ? Math.max(4, Math.min(100, (d.hours / scale) * 100)) : 4,
    tone: d.isFull ? ('green' as const) : d.hasData ? ('amber' as const) : ('grey' as const),
    ring: d.isToday && d.hasData,
  }));
  return { bars, targetPct: Math.min(100, (week.dailyTargetHours / scale) * 100) };
}
