import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { RegularizationAlert } from '../../src/breaks/RegularizationAlert';
import { RegularizationApprovedBanner, latestApproval } from '../../src/breaks/ApprovedBanner';
import { readRegularizationAlert, resetAlertCache } from '../../src/breaks/alert';
import { HeroClockCard } from '../../src/home/HeroClockCard';
import { useAuthStore } from '../../src/stores/auth';
import { useClockStore, type DayRow } from '../../src/stores/clock';
import { ok, serve } from '../helpers';

const flush = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

describe('yesterday alert', () => {
  const alert = (issues: string[]) => ({ show: true, date: '2026-03-03', issues, clockIn: '2026-03-03T09:00:00Z', clockOut: null });

  it('shows the known issues once per employee and day', async () => {
    resetAlertCache();
    fake.http(serve({ 'GET /regularization/alert': ok(alert(['missing_clock_out', 'late'])) }));
    useAuthStore.setState({ user: { id: 'u1', employee: { id: 'e1' } } });
    const first = render(<RegularizationAlert />);
    await flush();
    expect(screen.getByText('Your clock-out is missing — the day was left open.')).toBeTruthy();
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    expect(localStorage.getItem('regularizationAlert:e1:2026-03-03')).toMatch(/^\d{4}-\d{2}-\d{2}T/);
    first.unmount();
    render(<RegularizationAlert />);
    await flush();
    expect(screen.queryByText("Check yesterday's attendance")).toBeNull();
  });

  it.each([
    ['other codes only', ['late']],
    ['codes named like object properties', ['constructor', 'toString', '__proto__']],
  ])('%s: nothing', async (_n, issues) => {
    resetAlertCache();
    fake.http(serve({ 'GET /regularization/alert': ok(alert(issues)) }));
    useAuthStore.setState({ user: { id: 'u2', employee: { id: 'e2' } } });
    render(<RegularizationAlert />);
    await flush();
    expect(screen.queryByText("Check yesterday's attendance")).toBeNull();
  });

  // The account (id 7) and the employee behind it (id 42) are different records.
  it('keys the dismissal by the employee id, not the account id', async () => {
    resetAlertCache();
    fake.http(serve({ 'GET /regularization/alert': ok(alert(['no_punch'])) }));
    localStorage.setItem('regularizationAlert:7:2026-03-03', 'dismissed under the account id');
    useAuthStore.setState({ user: { id: 7, employee_id: 7, employee: { id: 42 } } });
    render(<RegularizationAlert />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    expect(localStorage.getItem('regularizationAlert:42:2026-03-03')).toMatch(/^\d{4}-\d{2}-\d{2}T/);
  });

  it.each([
    ['no employee record', { id: 7, employee_id: 7, employeeId: 7 }],
    ['an employee record without an id', { id: 7, employee: {} }],
    ['an empty employee record', { id: 7, employee: null }],
  ])('%s: the alert is not read', async (_n, user) => {
    resetAlertCache();
    fake.http(serve({ 'GET /regularization/alert': ok(alert(['no_punch'])) }));
    useAuthStore.setState({ user });
    render(<RegularizationAlert />);
    await flush();
    expect(fake.requests.filter((r) => r.url.includes('/regularization/alert'))).toEqual([]);
    expect(screen.queryByText("Check yesterday's attendance")).toBeNull();
  });

  it('reads once per 30 minutes, and retries a failure after 2', async () => {
    resetAlertCache();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 4, 9, 0));
    let reads = 0;
    let fails = true;
    fake.http(() => {
      reads += 1;
      return fails ? { status: 500, body: { success: false } } : ok(alert(['no_punch']));
    });
    expect(await readRegularizationAlert('e3')).toBeNull();
    vi.setSystemTime(new Date(2026, 2, 4, 9, 1, 59));
    await readRegularizationAlert('e3');
    expect(reads).toBe(1);
    fails = false;
    vi.setSystemTime(new Date(2026, 2, 4, 9, 2, 0));
    expect((await readRegularizationAlert('e3'))?.issues).toEqual(['no_punch']);
    vi.setSystemTime(new Date(2026, 2, 4, 9, 31, 59));
    await readRegularizationAlert('e3');
    expect(reads).toBe(2);
  });
});

describe('yesterday alert read again', () => {
  const popup = () => screen.queryByText("Check yesterday's attendance");
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  const alertReads = () => fake.requests.filter((r) => r.url.includes('/regularization/alert')).length;

  it('a failed read is tried again once its 2 minutes are over, and its popup shows', async () => {
    resetAlertCache();
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 4, 9, 0));
    let fails = true;
    fake.http(() => (fails ? { status: 500, body: { success: false } } : ok({ show: true, date: '2026-03-03', issues: ['no_punch'] })));
    useAuthStore.setState({ user: { id: 'u5', employee: { id: 'e5' } } });
    render(<RegularizationAlert />);
    await advance(0);
    expect(alertReads()).toBe(1);
    expect(popup()).toBeNull();
    fails = false;
    await advance(2 * 60_000 + 5_000);
    expect(alertReads()).toBe(2);
    expect(popup()).not.toBeNull();
  });

  it("a session across midnight reads the new day's alert", async () => {
    resetAlertCache();
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 4, 23, 59, 30));
    fake.http(() => {
      const today = new Date();
      return today.getDate() === 4
        ? ok({ show: false })
        : ok({ show: true, date: '2026-03-04', issues: ['missing_clock_out'] });
    });
    useAuthStore.setState({ user: { id: 'u6', employee: { id: 'e6' } } });
    render(<RegularizationAlert />);
    await advance(0);
    expect(popup()).toBeNull();
    await advance(2 * 60_000);
    expect(alertReads()).toBe(2);
    expect(popup()).not.toBeNull();
    expect(screen.getByText('Your clock-out is missing — the day was left open.')).toBeTruthy();
  });
});

describe('approved banner', () => {
  const day = (date: string, at: string | null, hours = 0): DayRow => ({
    date, clock_in: null, clock_out: null, total_hours: 0, status: '', regularized_hours: hours, regularization_last_approved_at: at,
  });

  it('picks the newest approval, the first of equal ones', () => {
    expect(latestApproval([day('2026-03-02', 'b', 1), day('2026-03-03', 'c', 2), day('2026-03-04', 'c', 3), day('2026-03-05', null)])).toEqual({ at: 'c', hours: 2, date: '2026-03-03' });
    expect(latestApproval([day('2026-03-02', null)])).toBeNull();
  });

  it('the first sight sets the baseline; a later approval shows until dismissed', async () => {
    useAuthStore.setState({ user: { id: 'u1', employee: { id: 'e1' } } });
    useClockStore.setState({ weeklyStats: [day('2026-03-02', '2026-03-02T10:00:00Z', 1.5)] });
    const view = render(<RegularizationApprovedBanner />);
    await flush();
    expect(screen.queryByText('Regularization approved')).toBeNull();
    expect(localStorage.getItem('reg_approved_seen_at:e1')).toBe('2026-03-02T10:00:00Z');
    act(() => useClockStore.setState({ weeklyStats: [day('2026-03-02', '2026-03-02T10:00:00Z', 1.5), day('2026-03-03', '2026-03-03T08:00:00Z', 0.5)] }));
    view.rerender(<RegularizationApprovedBanner />);
    expect(screen.getByText('Regularization approved')).toBeTruthy();
    expect(screen.getByText('30m')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('Regularization approved')).toBeNull();
    expect(localStorage.getItem('reg_approved_seen_at:e1')).toBe('2026-03-03T08:00:00Z');
  });

  it('keeps the baseline under the employee id; an account without an employee has none', async () => {
    useClockStore.setState({ weeklyStats: [day('2026-03-02', '2026-03-02T10:00:00Z', 1.5)] });
    useAuthStore.setState({ user: { id: 7 } });
    const view = render(<RegularizationApprovedBanner />);
    await flush();
    expect(Object.keys(localStorage).filter((k) => k.startsWith('reg_approved_seen_at:'))).toEqual([]);
    view.unmount();
    useAuthStore.setState({ user: { id: 7, employee: { id: 42 } } });
    render(<RegularizationApprovedBanner />);
    await flush();
    expect(Object.keys(localStorage).filter((k) => k.startsWith('reg_approved_seen_at:'))).toEqual(['reg_approved_seen_at:42']);
  });
});

describe('biometric punch on the clock card', () => {
  it.each([
    [9, true],
    [11, false],
  ])('an IN swipe %i minutes old while clocked out', async (minutes, shown) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-03-04T09:20:00Z'));
    const recordTime = new Date(Date.now() - minutes * 60_000).toISOString().replace('T', ' ').slice(0, 19);
    fake.http(serve({ 'GET /attendance/me/last-biometric-punch': ok({ recordTime, deviceType: 'in', deviceName: 'Lobby' }) }));
    const fetchStatus = vi.fn(async () => {});
    useClockStore.setState({ fetchStatus });
    render(<HeroClockCard />);
    await flush();
    expect(fetchStatus).toHaveBeenCalledTimes(shown ? 1 : 0);
    expect(!!screen.queryByTitle('Use the biometric IN swipe as your active session')).toBe(shown);
  });
});
