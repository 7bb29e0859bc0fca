import { describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { clockFigures, parseServerTime } from '../../src/home/clockFigures';
import { punchToAdopt } from '../../src/home/biometricPunch';
import { toggleClock } from '../../src/home/useClockToggle';
import { readLaunchAtStartup, AUTOSTART_KEY } from '../../src/profile/launchAtStartup';
import { BiometricsEntry } from '../../src/home/BiometricsEntry';
import { initialsOf, fullNameOf } from '../../src/profile/ProfileTab';
import { useClockStore } from '../../src/stores/clock';
import { useTabStore } from '../../src/stores/tab';
import { useAuthStore } from '../../src/stores/auth';
import { useTaskTimerStore } from '../../src/stores/taskTimer';
import { HeroClockCard } from '../../src/home/HeroClockCard';
import { formatClockTime } from '../../src/lib/format';
import { ok, serve, signedIn } from '../helpers';

describe('clock figures', () => {
  it.each([
    ['night shift with a break', { start_time: '22:00', end_time: '06:00', break_minutes: 30 }, 7.5 * 3600],
    ['end equals start', { start_time: '09:00', end_time: '09:00' }, 8 * 3600],
    ['break eats the span', { start_time: '09:00', end_time: '10:00', break_minutes: 60 }, 8 * 3600],
    ['no shift', null, 8 * 3600],
    ['day off', { start_time: '09:00', end_time: '17:00', is_off: true }, 0],
  ])('%s', (_n, shift, expectedSec) => {
    const f = clockFigures(2, 1800, shift);
    expect(f.expectedSec).toBe(expectedSec);
    expect(f.todayTotalSec).toBe(2 * 3600 + 1800);
    expect(f.remainingSec).toBe(Math.max(0, expectedSec - 9000));
    expect(f.progress).toBe(expectedSec > 0 ? Math.min(9000 / expectedSec, 1) : 0);
  });
  it('progress stops at 1', () => {
    expect(clockFigures(12, 0, null)).toMatchObject({ progress: 1, remainingSec: 0 });
  });
});

describe('server times and punches', () => {
  it.each([
    ['2026-03-04 09:15:00', '2026-03-04T09:15:00.000Z'],
    ['2026-03-04T09:15:00Z', '2026-03-04T09:15:00.000Z'],
    ['2026-03-04T09:15:00+0530', '2026-03-04T03:45:00.000Z'],
    ['2026-03-04T09:15:00-02:00', '2026-03-04T11:15:00.000Z'],
  ])('%s', (text, iso) => {
    expect(parseServerTime(text).toISOString()).toBe(iso);
  });
  it('an empty text is invalid', () => {
    expect(Number.isNaN(parseServerTime('').getTime())).toBe(true);
  });

  const now = Date.parse('2026-03-04T09:20:00Z');
  it.each([
    ['in, 9 min old, clocked out', '2026-03-04 09:11:00', 'in', false, true],
    ['in, 11 min old', '2026-03-04 09:09:00', 'in', false, false],
    ['in while clocked in', '2026-03-04 09:15:00', 'in', true, false],
    ['out while clocked in', '2026-03-04T09:15:00Z', 'out', true, true],
    ['in the future', '2026-03-04 09:25:00', 'in', false, false],
  ])('%s', (_n, recordTime, deviceType, clockedIn, adopt) => {
    expect(punchToAdopt({ recordTime, deviceType, deviceName: 'Gate' }, clockedIn, now)).toBe(adopt);
  });
});

describe('clock toggle', () => {
  it('adopts a session the server already has, without clocking in', async () => {
    const clockIn = vi.fn(async () => {});
    useTabStore.setState({ tab: 'week' });
    useClockStore.setState({ fetchStatus: async () => useClockStore.setState({ isClockedIn: true }), clockIn });
    await toggleClock();
    expect(clockIn).not.toHaveBeenCalled();
    expect(useTabStore.getState().tab).toBe('tasks');
  });

  it('stops the running task before a manual clock-out, ignoring its failure', async () => {
    const order: string[] = [];
    useTaskTimerStore.setState({ activeTaskId: 'project:3', stopRunningTimer: async () => { order.push(`stop ${useTaskTimerStore.getState().activeTaskId}`); throw new Error('x'); } } as never);
    useClockStore.setState({ isClockedIn: true, clockOut: async (opts?: unknown) => { order.push(`out ${JSON.stringify(opts ?? null)}`); return true; } });
    await toggleClock();
    expect(order).toEqual(['stop project:3', 'out null']);
  });

  it('a failing clock-in only clears loading', async () => {
    useClockStore.setState({ loading: true, fetchStatus: async () => {}, clockIn: async () => { throw new Error('offline'); } });
    await toggleClock();
    expect(useClockStore.getState()).toMatchObject({ loading: false, isClockedIn: false });
  });
});

describe('launch at startup, first run', () => {
  const facility = (enabled: boolean) => ({ isEnabled: vi.fn(async () => enabled), enable: vi.fn(async () => null), disable: vi.fn(async () => null) });
  it.each([
    ['first run, already on', null, true, false, true],
    ['first run, off: switched on', null, false, true, true],
    ['key present, off: stays off', '1', false, false, false],
  ])('%s', async (_n, key, enabled, enables, state) => {
    if (key) localStorage.setItem(AUTOSTART_KEY, key);
    const f = facility(enabled);
    await expect(readLaunchAtStartup(f)).resolves.toBe(state);
    expect(f.enable).toHaveBeenCalledTimes(enables ? 1 : 0);
    expect(localStorage.getItem(AUTOSTART_KEY)).toBe('1');
  });
  it('a failed enable leaves the key unwritten', async () => {
    const f = { ...facility(false), enable: async () => { throw new Error('denied'); } };
    await expect(readLaunchAtStartup(f)).rejects.toThrow('denied');
    expect(localStorage.getItem(AUTOSTART_KEY)).toBeNull();
  });
});

describe('people', () => {
  it.each([
    [{ firstName: 'demo', lastName: 'user', email: 'd@x' }, 'DU', 'demo user'],
    [{ email: 'hana@qorva.test' }, 'H', 'hana'],
    [null, '?', 'You'],
  ])('%j', (user, initials, name) => {
    expect([initialsOf(user), fullNameOf(user)]).toEqual([initials, name]);
  });

  it('the devices entry shows only for managers', async () => {
    useAuthStore.setState({ user: { roleNames: ['Employee'] } });
    const { rerender } = render(<BiometricsEntry onOpen={() => {}} />);
    expect(screen.queryByText('Biometric configuration')).toBeNull();
    act(() => useAuthStore.setState({ user: { roleNames: ['HR MANAGER'] } }));
    rerender(<BiometricsEntry onOpen={() => {}} />);
    expect(screen.getByText('Devices on this network')).toBeTruthy();
  });
});

describe('a session closed outside this app, on the clock card', () => {
  const CLOSED_AT = '2025-03-04T14:30:00.000Z';
  // The store's own status read (cases above put stand-ins in its place).
  const fetchStatus = useClockStore.getState().fetchStatus;
  it.each([
    ['constructor', 'clocked out from another app or device'],
    ['toString', 'clocked out from another app or device'],
    ['__proto__', 'clocked out from another app or device'],
    ['hasOwnProperty', 'clocked out from another app or device'],
    ['something_new', 'clocked out from another app or device'],
    ['lock', 'the screen was locked'],
  ])('close reason %j reads "%s"', async (reason, why) => {
    signedIn();
    useClockStore.setState({ isClockedIn: true, clockInTime: '2025-03-04T09:00:00.000Z', clockInMs: Date.parse('2025-03-04T09:00:00.000Z') });
    fake.http(serve({
      'GET /attendance/me/today': ok({
        clock_in: '2025-03-04T09:00:00.000Z', clock_out: CLOSED_AT, session_clock_in: null, total_hours: 5.5,
        sessions: [{ clock_in: '2025-03-04T09:00:00.000Z', clock_out: CLOSED_AT, close_reason: reason }],
      }),
    }));
    useClockStore.setState({ fetchStatus });
    await act(() => fetchStatus());
    render(<HeroClockCard />);
    expect(screen.getByText(/^You were clocked out at/).textContent).toBe(`You were clocked out at ${formatClockTime(new Date(CLOSED_AT))} — ${why}`);
  });
});
