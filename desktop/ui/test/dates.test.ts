import { describe, expect, it, vi } from 'vitest';
import { shortDate } from '../src/tasks/TaskCard';
import { formatDate } from '../src/tasks/dates';
import { useClockStore, weekDates } from '../src/stores/clock';
import { summariseWeek } from '../src/week/weekSummary';
import { apiPath, ok, serve, signedIn } from './helpers';

// Dates that name calendar days. tools/suites/web runs this file in time zones west and east of
// UTC too, where the evening (west) or the early morning (east) falls on another UTC date.

const WEEK = ['2025-03-03', '2025-03-04', '2025-03-05', '2025-03-06', '2025-03-07', '2025-03-08', '2025-03-09'];

describe('calendar dates', () => {
  it('a due date is the calendar day it names', () => {
    expect(shortDate('2025-03-09')).toBe('Mar 9');
    expect(formatDate('2025-03-09')).toBe('Mar 9, 2025');
    expect(shortDate('not a date')).toBeNull();
  });

  it.each([
    ['late on Sunday evening', new Date(2025, 2, 9, 23, 30)],
    ['early on Monday morning', new Date(2025, 2, 3, 0, 30)],
    ['at noon on Wednesday', new Date(2025, 2, 5, 12, 0)],
  ])('the week %s runs Monday to Sunday by the local calendar', async (_n, now) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now);
    expect(weekDates(now)).toEqual(WEEK);
    signedIn();
    const today = WEEK[(now.getDay() + 6) % 7];
    fake.http(serve({
      'GET /attendance/shift': ok({ start_time: '09:00', end_time: '17:00', break_minutes: 0 }),
      'GET /attendance/me/logs': ok({ logs: [{ date: today, total_hours: 3 }], shift_schedule: [], holidays: [] }),
    }));
    await useClockStore.getState().fetchShiftAndStats();
    const logs = fake.requests.find((r) => apiPath(r) === '/attendance/me/logs')!;
    expect(logs.url).toContain('from=2025-03-03&to=2025-03-09');
    const { weeklyStats, weekSchedule, shift } = useClockStore.getState();
    expect(weeklyStats.map((d) => d.date)).toEqual(WEEK);
    const summary = summariseWeek(weeklyStats, weekSchedule, shift, 0, now);
    expect(summary.today).toMatchObject({ date: today, hours: 3 });
    expect(summary.rangeLabel).toBe('Mar 3 – Mar 9');
  });
});
