import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MainLayout } from '../../src/app/MainLayout';
import { PageRoot } from '../../src/app/PageRoot';
import { miniTotalSeconds } from '../../src/app/MiniBar';
import { useClockStore } from '../../src/stores/clock';
import { useAuthStore } from '../../src/stores/auth';
import { useTaskTimerStore } from '../../src/stores/taskTimer';
import { useTabStore } from '../../src/stores/tab';
import { resetTaskTimerModuleState } from '../../src/stores/taskTimer';
import { apiPath, fail, signedIn } from '../helpers';
import { oneTimerService } from '../timerService';

const flush = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

function quietClock(clockedIn: boolean) {
  useClockStore.setState({
    isClockedIn: clockedIn,
    clockInMs: clockedIn ? Date.now() - 60_000 : null,
    fetchShiftAndStats: async () => {},
    fetchStatus: async () => {},
  });
}

describe('signed-in layout', () => {
  it('shows the home screen while clocked out, and the devices screen only to managers', async () => {
    quietClock(false);
    useAuthStore.setState({ user: { firstName: 'Dana', roleNames: ['Employee'] }, isAuthenticated: true, isLoading: false });
    const view = render(<MainLayout />);
    await flush();
    expect(screen.getByTestId('user-name').textContent).toBe('Dana');
    expect(screen.queryByRole('navigation', { name: 'Sections' })).toBeNull();
    expect(screen.queryByText('Biometric configuration')).toBeNull();
    expect(fake.callsOf('shell|window_set_position')).toEqual([{ x: 1488, y: 308 }]);
    view.unmount();

    useAuthStore.setState({ user: { firstName: 'Hana', roleNames: ['HR Manager'] } });
    render(<MainLayout />);
    await flush();
    fireEvent.click(screen.getByText('Biometric configuration'));
    await flush();
    expect(screen.getByRole('heading', { name: 'Devices' })).toBeTruthy();
    act(() => useAuthStore.setState({ user: { firstName: 'Hana', roleNames: [] } }));
    expect(screen.queryByRole('heading', { name: 'Devices' })).toBeNull();
  });

  it('clocked in: the tabs; a running task shrinks to the mini bar, which expands by hand', async () => {
    quietClock(true);
    useAuthStore.setState({ user: { firstName: 'Dana' }, isAuthenticated: true, isLoading: false });
    useTabStore.setState({ tab: 'week' });
    render(<MainLayout />);
    await flush();
    expect(screen.getByRole('button', { name: 'Week' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('heading', { name: 'This week' })).toBeTruthy();
    const stopTimer = vi.fn(async () => {});
    act(() =>
      useTaskTimerStore.setState({
        activeTaskId: 'project:12',
        activeTimerStart: Date.now() - 90_000,
        myTasks: [{ id: 12, title: 'Payroll export', my_tracked_minutes: 30 }],
        stopTimer,
      } as never),
    );
    await flush();
    expect(fake.callsOf('shell|window_set_always_on_top')).toEqual([{ value: true }]);
    expect(fake.callsOf('shell|window_set_size').at(-1)).toEqual({ width: 340, height: 64 });
    expect(screen.getByText('Payroll export')).toBeTruthy();
    expect(screen.getByTestId('mini-total').textContent).toBe('31m');
    fireEvent.click(screen.getByRole('button', { name: 'Complete' }));
    expect(stopTimer).toHaveBeenCalledWith('project:12', true);
    fireEvent.click(screen.getByRole('button', { name: 'Expand' }));
    await flush();
    expect(fake.callsOf('shell|window_set_size').at(-1)).toEqual({ width: 420, height: 700 });
    expect(screen.getByRole('button', { name: 'Minimise to timer' })).toBeTruthy();
  });
});

describe('the running timer after a focus re-read', () => {
  const READ = 'GET /tasks/me/active-timer';
  const rows = [{ id: '11', title: 'Payroll export' }, { id: '12', title: 'Fix login' }];
  const pushes = () => fake.callsOf('set_active_task').map((a) => a.taskId);
  // The fake shell's HTTP answers across several turns of the event loop.
  const settle = () => act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });

  async function signedInLayout(running: string | null) {
    resetTaskTimerModuleState();
    signedIn();
    quietClock(true);
    useAuthStore.setState({ user: { firstName: 'Dana' }, isAuthenticated: true, isLoading: false });
    useTabStore.setState({ tab: 'tasks' });
    const service = oneTimerService(running, rows);
    render(<MainLayout />);
    await settle();
    return service;
  }

  // The mini bar stays on top: a click on it while another program has focus first fires
  // `focus`, whose re-read of the active timer goes out before the click's stop.
  it.each([
    { press: "the bar's Stop", running: '11', ends: null, readLands: 'after the stop' },
    { press: "the bar's Stop", running: '11', ends: null, readLands: 'while the stop is under way' },
    { press: "a card's Start", running: null, ends: '12', readLands: 'after the start' },
    { press: "a card's Start", running: null, ends: '12', readLands: 'while the start is under way' },
  ])('$press with a re-read landing $readLands: the page ends where the service is', async ({ running, ends, readLands }) => {
    const service = await signedInLayout(running);
    const route = running ? 'POST /tasks/11/time-entries/stop' : 'POST /tasks/12/time-entries/start';
    service.hold(READ);
    service.hold(route);
    act(() => void fireEvent.focus(window));
    await settle();
    if (running) fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    else fireEvent.click(within(document.querySelector('[data-task-key="12"]') as HTMLElement).getByRole('button', { name: 'Start' }));
    await settle();
    expect(service.held()).toEqual([READ, route]);
    for (const r of readLands === 'after the stop' || readLands === 'after the start' ? [route, READ] : [READ, route]) {
      service.release(r);
      await settle();
    }
    expect(service.running).toBe(ends);
    expect(useTaskTimerStore.getState().activeTaskId).toBe(ends);
    expect(pushes().at(-1)).toBe(ends);
  });

  it("a Stop answered that no timer runs ends the bar's count and tells the native side none", async () => {
    await signedInLayout('11');
    expect(screen.getByTestId('mini-total')).toBeTruthy();
    const service = oneTimerService(null, rows); // stopped elsewhere meanwhile
    const stop = screen.getByRole('button', { name: 'Stop' });
    fireEvent.click(stop);
    fireEvent.click(stop);
    await settle();
    expect(service.changes()).toEqual(['POST /tasks/11/time-entries/stop 400']);
    expect(useTaskTimerStore.getState().activeTaskId).toBeNull();
    expect(screen.queryByTestId('mini-total')).toBeNull();
    expect(pushes().at(-1)).toBeNull();
  });
});

describe('the close dialog in the mini bar', () => {
  it('brings the full window while it is up, and the bar back when it is cancelled', async () => {
    quietClock(true);
    useAuthStore.setState({ user: { firstName: 'Dana' }, isAuthenticated: true, isLoading: false, loadUser: async () => {} });
    useTaskTimerStore.setState({ activeTaskId: '7', activeTimerStart: Date.now(), myTasks: [{ id: 7, title: 'Payroll export' }] } as never);
    render(<PageRoot />);
    await flush();
    const size = () => fake.callsOf('shell|window_set_size').at(-1);
    expect(size()).toEqual({ width: 340, height: 64 });
    expect(screen.getByRole('button', { name: 'Expand' })).toBeTruthy();

    act(() => fake.emit('shell://close-requested'));
    await flush();
    expect(screen.getByRole('heading', { name: 'Clock out & close?' })).toBeTruthy();
    expect(size()).toEqual({ width: 420, height: 700 });
    expect(screen.queryByRole('button', { name: 'Expand' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(screen.queryByRole('heading', { name: 'Clock out & close?' })).toBeNull();
    expect(size()).toEqual({ width: 340, height: 64 });
    expect(screen.getByRole('button', { name: 'Expand' })).toBeTruthy();
  });
});

describe('the sign-in screen when the signed-in layout goes', () => {
  const FULL = { width: 420, height: 700 };
  const MINI = { width: 340, height: 64 };
  const sizes = () => fake.callsOf('shell|window_set_size');
  const settle = () => act(async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  });
  /** The service has ended the session: the token and its renewal are refused from now on. */
  const revoked = () =>
    fake.http((req) => (apiPath(req) === '/auth/refresh' ? fail(401, 'INVALID_REFRESH_TOKEN', 'Invalid refresh token') : fail(401, 'INVALID_TOKEN', 'Token revoked')));

  it.each([
    {
      how: 'a renewal refused (the session revoked, or the password changed elsewhere), from the mini bar',
      running: '7',
      end: async () => {
        revoked();
        fireEvent.focus(window); // the re-read on return meets the refusal
      },
    },
    { how: 'a sign-out, from the mini bar', running: '7', end: () => useAuthStore.getState().logout() },
    { how: 'a sign-out, from the full window', running: null, end: () => useAuthStore.getState().logout() },
  ])('$how: the sign-in screen has the full window', async ({ running, end }) => {
    signedIn();
    quietClock(true);
    useAuthStore.setState({ user: { firstName: 'Dana' }, isAuthenticated: true, isLoading: false, loadUser: async () => {} });
    oneTimerService(running, [{ id: '7', title: 'Payroll export' }]);
    render(<PageRoot />);
    await settle();
    expect(screen.queryByRole('button', { name: 'Expand' }) !== null).toBe(running !== null);
    const before = sizes().length;

    await act(end);
    await settle();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(screen.getByRole('button', { name: /^Sign in/ })).toBeTruthy();
    expect(screen.getByPlaceholderText('Enter password')).toBeTruthy();
    // From the bar, the window is asked back to its full size once; a full window is left as it is.
    expect(sizes().slice(before)).toEqual(running ? [FULL] : []);
    if (running) expect(sizes().slice(0, before)).toContainEqual(MINI);
  });
});

describe('window switches from the mini bar', () => {
  const sizes = () => fake.callsOf('shell|window_set_size');
  const dialog = () => screen.queryByRole('heading', { name: 'Clock out & close?' });
  const miniShown = () => screen.queryByRole('button', { name: 'Expand' }) !== null;

  async function miniWithTask() {
    vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
    quietClock(true);
    useAuthStore.setState({ user: { firstName: 'Dana' }, isAuthenticated: true, isLoading: false, loadUser: async () => {} });
    useTaskTimerStore.setState({ activeTaskId: '7', activeTimerStart: Date.now(), myTasks: [{ id: 7, title: 'Payroll export' }] } as never);
    render(<PageRoot />);
    await flush();
    // The page's start asks for the full window, then the running task shrinks it.
    expect(sizes()).toEqual([{ width: 420, height: 700 }, { width: 340, height: 64 }]);
    await act(() => vi.advanceTimersByTimeAsync(10_000)); // the shrink at start is out of the throttle's window
  }

  /** A close request and its Cancel, a second apart: one size request each way. */
  async function closeAndCancel() {
    const before = sizes().length;
    act(() => fake.emit('shell://close-requested'));
    await flush();
    expect(dialog()).not.toBeNull();
    expect(sizes().slice(before)).toEqual([{ width: 420, height: 700 }]);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(dialog()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
  }

  it('close and Cancel twice within 10 s: one switch each way, and the bar back after each Cancel', async () => {
    await miniWithTask();
    await closeAndCancel();
    expect(miniShown()).toBe(true);
    await closeAndCancel();
    expect(miniShown()).toBe(true);
    expect(sizes()).toEqual([0, 1, 2, 3, 4, 5].map((i) => (i % 2 ? { width: 340, height: 64 } : { width: 420, height: 700 })));
    expect(fake.callsOf('append_log').some((l) => String(l.message).includes('window-mode:'))).toBe(false);
  });

  it.each([
    ['at once', 0],
    ['11 s later', 11_000],
  ])('Expand, then Minimise to timer, then close and Cancel %s: the bar comes back', async (_n, wait) => {
    await miniWithTask();
    fireEvent.click(screen.getByRole('button', { name: 'Expand' }));
    await flush();
    expect(miniShown()).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Minimise to timer' }));
    await flush();
    expect(miniShown()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(wait));
    act(() => fake.emit('shell://close-requested'));
    await flush();
    expect(dialog()).not.toBeNull();
    expect(miniShown()).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(miniShown()).toBe(true);
    expect(sizes().at(-1)).toEqual({ width: 340, height: 64 });
  });

  it('once the throttle has held the full window for its 60 s, the bar comes back while the task runs', async () => {
    await miniWithTask();
    await closeAndCancel();
    await closeAndCancel();
    act(() => fake.emit('shell://close-requested'));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(fake.callsOf('append_log').filter((l) => String(l.message).includes('window-mode:'))).toHaveLength(1);
    expect(miniShown()).toBe(false);
    expect(sizes().at(-1)).toEqual({ width: 420, height: 700 });
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(miniShown()).toBe(true);
    expect(sizes().at(-1)).toEqual({ width: 340, height: 64 });
  });
});

describe('mini bar total', () => {
  it.each([
    [{ my_tracked_minutes: 10, total_tracked_minutes: 99 }, 0, 600],
    [{ my_tracked_minutes: null, total_tracked_minutes: 5 }, 30_000, 330],
    [undefined, 61_500, 61],
    [{}, -5_000, 0],
  ])('%j', (task, ranMs, sec) => {
    const now = 1_000_000;
    expect(miniTotalSeconds(task, now - ranMs, now)).toBe(sec);
  });
});
