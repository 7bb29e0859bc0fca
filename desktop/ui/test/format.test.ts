import { describe, expect, it } from 'vitest';
import {
  formatClockTime,
  formatDuration,
  formatHms,
  formatHm,
  formatHours,
  formatMinutes,
  formatShiftRange,
  formatTimeText,
  greetingFor,
  localDateKey,
  parseTimeOfDay,
  shiftHours,
} from '../src/lib/format';
import { mergeClasses } from '../src/lib/cn';

describe('formatting helpers', () => {
  it.each<[number, string]>([
    [3900, '1h 05m'],
    [59.6, '1m'],
    [59.4, '0m'],
    [0, '0m'],
    [-20, '0m'],
    [7200, '2h 00m'],
    [45 * 60, '45m'],
  ])('formatHm(%s) = %s', (s, out) => expect(formatHm(s)).toBe(out));

  it.each<[number, string]>([
    [1.5, '1h 30m'],
    [0.25, '15m'],
  ])('formatHours(%s) = %s', (h, out) => expect(formatHours(h)).toBe(out));

  it.each<[number, string]>([
    [3661.9, '01:01:01'],
    [0, '00:00:00'],
    [-5, '00:00:00'],
    [360000, '100:00:00'],
  ])('formatHms(%s) = %s', (s, out) => expect(formatHms(s)).toBe(out));

  it.each<[number, string]>([
    [65.4, '1h 05m'],
    [-3, '0m'],
  ])('formatMinutes(%s) = %s', (m, out) => expect(formatMinutes(m)).toBe(out));

  it.each<[number, string]>([
    [247, '4m 07s'],
    [9, '9s'],
    [7500, '2h 05m'],
    [59.5, '1m 00s'],
  ])('formatDuration(%s) = %s', (s, out) => expect(formatDuration(s)).toBe(out));

  it.each<[string, boolean, [number, number]]>([
    ['09:30:00', true, [9, 30]],
    ['9', false, [9, 0]],
    ['2025-03-04T13:45:00Z', true, [13, 45]],
    ['', true, [NaN, NaN]],
    ['not-aT-date', true, [NaN, NaN]],
  ])('parseTimeOfDay(%s, utc=%s)', (t, utc, out) => expect(parseTimeOfDay(t, utc)).toEqual(out));

  it.each<[unknown, string]>([
    [null, '—'],
    [{ is_off: true, start_time: '09:00', end_time: '18:00' }, 'Day off'],
    [{ start_time: '09:00', end_time: '18:00' }, '9:00-6:00'],
    [{ start_time: '00:15', end_time: '12:30' }, '12:15-12:30'],
    [{ start_time: 'x', end_time: '18:00' }, '—'],
  ])('formatShiftRange(%j) = %s', (shift, out) => expect(formatShiftRange(shift as never)).toBe(out));

  it.each<[unknown, number]>([
    [{ start_time: '22:00', end_time: '06:00', break_minutes: 60 }, 7],
    [{ start_time: '09:00', end_time: '18:00', break_minutes: 60 }, 8],
    [{ start_time: 'soon', end_time: 'later' }, 8],
    [null, 8],
    [{ start_time: '09:00', end_time: '09:30', break_minutes: 60 }, 8],
  ])('shiftHours(%j) = %s', (shift, out) => expect(shiftHours(shift as never)).toBe(out));

  it('formats times of day in en-US on a 12-hour clock', () => {
    expect(formatClockTime(new Date(2025, 2, 4, 9, 5))).toBe('09:05 AM');
    expect(formatTimeText('')).toBe('—');
    expect(formatTimeText('garbage')).toBe('—');
    expect(formatTimeText(new Date(2025, 2, 4, 15, 7).toISOString())).toBe('03:07 PM');
  });

  it('gives local dates and greetings', () => {
    expect(localDateKey(new Date(2025, 0, 9, 23, 59))).toBe('2025-01-09');
    expect(greetingFor(new Date(2025, 0, 9, 11, 59))).toBe('Good morning');
    expect(greetingFor(new Date(2025, 0, 9, 12, 0))).toBe('Good afternoon');
    expect(greetingFor(new Date(2025, 0, 9, 17, 0))).toBe('Good evening');
  });

  it('mergeClasses lets a later utility win', () => {
    expect(mergeClasses('px-2 py-1 text-sm', false && 'hidden', ['px-4'], { 'text-lg': true })).toBe('py-1 px-4 text-lg');
  });
});
