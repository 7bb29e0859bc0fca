import { describe, expect, it } from 'vitest';
import { summariseWeek, todayStatus, weekBars, type WeekDay } from '../../src/week/weekSummary';
import { regularizedNote } from '../../src/week/WeekTab';
import type { DayRow, ScheduleRow } from '../../src/stores/clock';

const NOW = new Date(2026, 2, 4, 23, 30); // late on a Wednesday, local time
const DATES = ['2026-03-02', '2026-03-03', '2026-03-04', '2026-03-05', '2026-03-06', '2026-03-07', '2026-03-08'];
const row = (date: string, total_hours = 0, extra: Partial<DayRow> = {}): DayRow => ({
  date, clock_in: null, clock_out: null, total_hours, status: '', regularized_hours: 0, regularization_last_approved_at: null, ...extra,
});
const week = (hours: number[]) => DATES.map((d, i) => row(d, hours[i] ?? 0));
const shift = { start_time: '09:00', end_time: '17:30', break_minutes: 30 };

describe('week summary', () => {
  it('adds the live session to today only, sums the week and labels the range', () => {
    const s = summariseWeek(week([8, 7.95, 2]), [], shift, 1800, NOW);
    expect(s.days.map((d) => d.dayName)).toEqual(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    expect(s.today?.date).toBe('2026-03-04');
    expect(s.today?.hours).toBe(2.5);
    expect(s.totalHours).toBeCloseTo(18.45);
    expect(s.days.map((d) => d.isFull).slice(0, 3)).toEqual([true, true, false]);
    expect(s.rangeLabel).toBe('Mar 2 – Mar 8');
    expect(s.breakMinutes).toBe(30);
  });

  it('takes targets from the schedule, and the shift when no day has one', () => {
    const schedule: ScheduleRow[] = [
      { date: '2026-03-02', isOff: false, expectedHours: 6 },
      { date: '2026-03-03', isOff: false, expectedHours: 9 },
      { date: '2026-03-07', isOff: true, expectedHours: 0 },
    ];
    const s = summariseWeek(week([]), schedule, shift, 0, NOW);
    expect(s.days.map((d) => d.expectedHours)).toEqual([6, 9, 8, 8, 8, 0, 8]);
    expect(s.dailyTargetHours).toBeCloseTo((6 + 9 + 8 * 4) / 6);
    const none = summariseWeek(week([]), DATES.map((date) => ({ date, isOff: true, expectedHours: 0 })), shift, 0, NOW);
    expect(none.dailyTargetHours).toBe(8);
    expect(summariseWeek([], [], null, 0, NOW)).toMatchObject({ rangeLabel: '', totalHours: 0, today: null, dailyTargetHours: 8 });
  });

  it('scales bars to the longest day and colours them by fill', () => {
    const s = summariseWeek(week([10, 4, 0]), [], shift, 0, NOW);
    const { bars, targetPct } = weekBars(s);
    expect(bars.slice(0, 3)).toEqual([
      { valueText: '10.0', heightPct: 100, tone: 'green', ring: false },
      { valueText: '4.0', heightPct: 40, tone: 'amber', ring: false },
      { valueText: '–', heightPct: 4, tone: 'grey', ring: false },
    ]);
    expect(targetPct).toBe(80);
    expect(weekBars(summariseWeek(week([0, 0, 0.01]), [], shift, 0, NOW)).bars[2]).toMatchObject({ heightPct: 4, ring: true });
  });
});

describe('today status', () => {
  const day = (d: Partial<WeekDay>): WeekDay => ({
    date: '', dayName: '', hours: 0, expectedHours: 8, isOff: false, isToday: true, hasData: false, isFull: false, regularizedHours: 0, clockIn: null, clockOut: null, ...d,
  });
  it.each([
    ['no today entry', null, false, '—'],
    ['clocked in wins', day({ isOff: true }), true, 'Working'],
    ['day off', day({ isOff: true, expectedHours: 0 }), false, 'Day off'],
    ['no punch', day({}), false, 'No punch'],
    ['full day', day({ hours: 8, hasData: true, isFull: true }), false, 'Full day'],
    ['partial and short', day({ hours: 6.5, hasData: true }), false, 'Partial · 1h 30m short'],
    ['partial without a target', day({ hours: 3, hasData: true, expectedHours: 0 }), false, 'Partial'],
  ])('%s', (_n, today, clockedIn, text) => {
    expect(todayStatus(today, clockedIn).text).toBe(text);
  });
});

describe('regularized note', () => {
  it.each([
    [[0, 0], null],
    [[0, 1.5], 'Includes 1h 30m added by approved regularization on Tue.'],
    [[0.5, 1], 'Includes 1h 30m added by approved regularization across 2 days.'],
  ])('%j', (reg, text) => {
    const stats = DATES.map((d, i) => row(d, 0, { regularized_hours: reg[i] ?? 0 }));
    expect(regularizedNote(summariseWeek(stats, [], shift, 0, NOW))).toBe(text);
  });
});
