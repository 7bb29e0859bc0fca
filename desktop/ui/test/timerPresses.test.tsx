import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { TaskList } from '../src/tasks/TaskList';
import { MiniBar } from '../src/app/MiniBar';
import { useTaskTimerStore, resetTaskTimerModuleState } from '../src/stores/taskTimer';
import { signedIn } from './helpers';
import { oneTimerService } from './timerService';
import { fail, ok } from './helpers';
import { useClockStore } from '../src/stores/clock';
import { toggleClock, useClockControl } from '../src/home/useClockToggle';
import { ClockButton } from '../src/home/ClockButton';
import { clockOutAndClose } from '../src/app/CloseDialog';
import { useAuthStore } from '../src/stores/auth';

// Timer presses from the cards, the sheet and the mini bar that overlap one another, against the
// service's one-timer rule: the last press wins, one timer runs, and no error is shown.

const mine = { viewer_employee_id: 'e1', assigned_to: 'e1', created_by: 'e1', status: 'todo' };
const ROWS = [
  { id: '11', title: 'Payroll export', ...mine },
  { id: '12', title: 'Fix login', ...mine },
];

const card = (id: string) => within(document.querySelector(`[data-task-key="${id}"]`) as HTMLElement);
const bar = () => within(screen.getByTestId('bar'));
const pushes = () => fake.callsOf('set_active_task').map((a) => a.taskId);

beforeEach(() => {
  resetTaskTimerModuleState();
  signedIn();
});

describe('overlapping timer presses', () => {
  it.each([
    {
      name: "a double press on the sheet's Start",
      running: null,
      press: async () => {
        fireEvent.click(screen.getByText('Fix login'));
        const start = await screen.findByRole('button', { name: 'Start Timer' }, { timeout: 5_000 });
        fireEvent.click(start);
        fireEvent.click(start);
      },
      sent: ['POST /tasks/12/time-entries/start 201'],
    },
    {
      name: "a double press on the sheet's Start while another timer runs",
      running: '11',
      press: async () => {
        fireEvent.click(screen.getByText('Fix login'));
        const start = await screen.findByRole('button', { name: 'Start Timer' }, { timeout: 5_000 });
        fireEvent.click(start);
        fireEvent.click(start);
      },
      sent: ['POST /tasks/11/time-entries/stop 200', 'POST /tasks/12/time-entries/start 201'],
    },
    {
      name: "the bar's Stop, then a card's Start",
      running: '11',
      press: async () => {
        fireEvent.click(bar().getByRole('button', { name: 'Stop' }));
        fireEvent.click(card('12').getByRole('button', { name: 'Start' }));
      },
      sent: ['POST /tasks/11/time-entries/stop 200', 'POST /tasks/12/time-entries/start 201'],
    },
    {
      name: "a card's Start, then another's",
      running: null,
      press: async () => {
        fireEvent.click(card('11').getByRole('button', { name: 'Start' }));
        fireEvent.click(card('12').getByRole('button', { name: 'Start' }));
      },
      sent: ['POST /tasks/11/time-entries/start 201', 'POST /tasks/11/time-entries/stop 200', 'POST /tasks/12/time-entries/start 201'],
    },
  ])('$name', async ({ running, press, sent }) => {
    const service = oneTimerService(running, ROWS);
    await act(() => useTaskTimerStore.getState().fetchTasks());
    await act(() => useTaskTimerStore.getState().fetchActiveTimer());
    render(
      <>
        <TaskList />
        <div data-testid="bar">
          <MiniBar onExpand={() => {}} />
        </div>
      </>,
    );
    await press();
    await waitFor(() => expect(service.changes()).toEqual(sent), { timeout: 5_000 });
    await act(async () => {
      for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
    });
    expect(service.changes()).toEqual(sent);
    expect(service.running).toBe('12');
    expect(useTaskTimerStore.getState().activeTaskId).toBe('12');
    expect(pushes().at(-1)).toBe('12');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('a clock-out pressed while a Start is under way', () => {
  it.each([
    { name: 'the clock button', clockOut: () => toggleClock() },
    { name: "the close dialog's Clock Out & Close", clockOut: () => clockOutAndClose() },
  ])('$name stops the timer that Start began', async ({ clockOut }) => {
    const service = oneTimerService(null, ROWS, { 'POST /attendance/me/clock-out': ok({}) });
    await act(() => useTaskTimerStore.getState().fetchTasks());
    useClockStore.setState({ isClockedIn: true, clockOut: async () => true });
    render(<TaskList />);
    service.hold('POST /tasks/12/time-entries/start');
    fireEvent.click(card('12').getByRole('button', { name: 'Start' }));
    await waitFor(() => expect(service.held()).toEqual(['POST /tasks/12/time-entries/start']));
    const out = clockOut();
    service.release('POST /tasks/12/time-entries/start');
    await act(() => out);
    expect(service.changes()).toEqual(['POST /tasks/12/time-entries/start 201', 'POST /tasks/12/time-entries/stop 200']);
    expect(service.running).toBeNull();
    expect(useTaskTimerStore.getState().activeTaskId).toBeNull();
    expect(pushes().at(-1)).toBeNull();
  });
});

describe('a sign-out while timer work is under way', () => {
  it("stops the timer a card's Start began, then clocks out", async () => {
    const service = oneTimerService(null, ROWS, { 'POST /attendance/me/clock-out': ok({}) });
    await act(() => useTaskTimerStore.getState().fetchTasks());
    useClockStore.setState({ isClockedIn: true });
    render(<TaskList />);
    service.hold('POST /tasks/12/time-entries/start');
    fireEvent.click(card('12').getByRole('button', { name: 'Start' }));
    await waitFor(() => expect(service.held()).toEqual(['POST /tasks/12/time-entries/start']));
    const out = useAuthStore.getState().logout();
    service.release('POST /tasks/12/time-entries/start');
    await act(() => out);
    expect(service.changes().filter((l) => !l.includes('inactivity'))).toEqual([
      'POST /tasks/12/time-entries/start 201',
      'POST /tasks/12/time-entries/stop 200',
      'POST /attendance/me/clock-out 200',
    ]);
    expect(service.running).toBeNull();
    expect(pushes().at(-1)).toBeNull();
  });

  it('a task list read that lands after the sign-out shows nothing to the next employee', async () => {
    const service = oneTimerService(null, ROWS);
    service.hold('GET /tasks');
    const read = useTaskTimerStore.getState().fetchTasks();
    await waitFor(() => expect(service.held()).toContain('GET /tasks'));
    await act(() => useAuthStore.getState().logout());
    while (service.held().includes('GET /tasks')) service.release('GET /tasks');
    await act(() => read);
    expect(useTaskTimerStore.getState().myTasks).toEqual([]);
  });
});

describe('leaving while an earlier press waits on a slow reply', () => {
  // Task 11 runs; the reply to a press on task 12 is held past every limit of the way out, and
  // lands only after it has ended.
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  const leaves = [
    { leave: 'Sign Out', leaveNow: () => useAuthStore.getState().logout() },
    { leave: 'Clock Out & Close', leaveNow: () => clockOutAndClose() },
  ];
  const presses = [
    { press: 'Complete on task 12', held: 'PATCH /tasks/12', pressNow: () => useTaskTimerStore.getState().completeTask('12') },
    { press: 'Start on task 12', held: 'POST /tasks/12/time-entries/start', pressNow: () => useTaskTimerStore.getState().startTimer('12') },
  ];

  it.each(leaves.flatMap((l) => presses.map((p) => ({ ...l, ...p }))))(
    '$leave with the reply to $press held',
    async ({ leaveNow, held, pressNow }) => {
      vi.useFakeTimers();
      const service = oneTimerService('11', ROWS, { 'POST /attendance/me/clock-out': ok({}) });
      await act(() => useTaskTimerStore.getState().fetchTasks());
      await act(() => useTaskTimerStore.getState().fetchActiveTimer());
      useClockStore.setState({ isClockedIn: true });
      service.hold(held);
      const press = pressNow().catch(() => {});
      await advance(0);
      expect(service.held()).toEqual([held]);

      // What runs on the service when the window goes, or else when the sign-out has ended.
      let runningAtTheEnd: string | null | undefined;
      fake.on('shell|window_destroy', () => {
        runningAtTheEnd ??= service.running;
      });
      const out = leaveNow().then(() => {
        runningAtTheEnd ??= service.running;
      });
      await advance(30_000);
      await out;
      expect(runningAtTheEnd).toBeNull();
      expect(service.changes()).toContain('POST /attendance/me/clock-out 200');

      const sent = service.changes();
      const pushed = pushes().length;
      service.release(held);
      await advance(1_000);
      await press;
      expect(service.running).toBeNull();
      expect(service.changes()).toEqual(sent);
      expect(useTaskTimerStore.getState().activeTaskId).toBeNull();
      expect(pushes().slice(pushed)).toEqual([]);
    },
  );
});

describe('Clock Out pressed twice while its timer stop is under way', () => {
  function Button() {
    return <ClockButton t={useClockControl()} />;
  }

  it.each([
    { name: 'the stop answered soon', heldMs: 1_000 },
    { name: 'the stop held past the clock-out\'s wait for it', heldMs: 10_000 },
  ])('$name: one clock-out, no close-elsewhere notice', async ({ heldMs }) => {
    vi.useFakeTimers();
    let open = true;
    const service = oneTimerService('11', ROWS, {
      'POST /attendance/me/clock-out': () => (open ? ((open = false), ok({ total_hours: 1 })) : fail(400, 'NOT_CLOCKED_IN', 'Not clocked in')),
      'GET /attendance/me/today': () => ok({ clock_in: '2025-03-04T09:00:00Z', clock_out: open ? null : '2025-03-04T10:00:00Z', sessions: [] }),
    });
    await act(() => useTaskTimerStore.getState().fetchActiveTimer());
    useClockStore.setState({ isClockedIn: true, clockInTime: '2025-03-04T09:00:00Z', clockInMs: Date.now() });
    render(<Button />);
    service.hold('POST /tasks/11/time-entries/stop');
    fireEvent.click(screen.getByRole('button', { name: /Clock out/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(service.held()).toEqual(['POST /tasks/11/time-entries/stop']);
    expect(screen.getByRole('button', { name: /Clock out/ }).hasAttribute('disabled')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /Clock out/ }));
    act(() => void toggleClock()); // a press that reaches the toggle all the same
    await act(() => vi.advanceTimersByTimeAsync(heldMs));
    service.release('POST /tasks/11/time-entries/stop');
    await act(() => vi.advanceTimersByTimeAsync(10_000));

    expect(service.changes().filter((l) => l.includes('clock-out'))).toEqual(['POST /attendance/me/clock-out 200']);
    expect(service.running).toBeNull();
    expect(useClockStore.getState()).toMatchObject({ isClockedIn: false, loading: false, serverClosedNotice: null });
  });
});
