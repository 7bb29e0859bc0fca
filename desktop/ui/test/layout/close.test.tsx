import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { CloseDialog, useCloseToClockOut } from '../../src/app/CloseDialog';
import { useClockStore } from '../../src/stores/clock';
import { useTaskTimerStore } from '../../src/stores/taskTimer';

const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});
const destroyed = () => fake.callsOf('shell|window_destroy').length;

async function mountInterception() {
  const hook = renderHook(() => useCloseToClockOut());
  await flush();
  expect(fake.callsOf('shell|window_intercept_close')).toEqual([{ enabled: true }]);
  return hook;
}

describe('close request', () => {
  it('closes at once while clocked out', async () => {
    const { result } = await mountInterception();
    act(() => fake.emit('shell://close-requested'));
    await flush();
    expect(result.current.open).toBe(false);
    expect(destroyed()).toBe(1);
  });

  it('asks first while clocked in; cancel keeps the window', async () => {
    useClockStore.setState({ isClockedIn: true });
    const { result } = await mountInterception();
    act(() => fake.emit('shell://close-requested'));
    await flush();
    expect(result.current.open).toBe(true);
    act(() => result.current.cancel());
    expect(result.current.open).toBe(false);
    expect(destroyed()).toBe(0);
  });

  it('confirming stops the task, then clocks out, each within its limit, then closes once', async () => {
    vi.useFakeTimers();
    const order: string[] = [];
    useTaskTimerStore.setState({
      activeTaskId: 'project:4',
      stopTimerOnService: vi.fn(() => {
        order.push(`stop ${useTaskTimerStore.getState().activeTaskId}`);
        return new Promise(() => {});
      }),
    } as never);
    const clockOut = vi.fn((opts?: unknown) => {
      order.push(`clock-out ${JSON.stringify(opts)}`);
      return new Promise<boolean>(() => {});
    });
    useClockStore.setState({ isClockedIn: true, clockOut });
    const { result } = await mountInterception();
    act(() => fake.emit('shell://close-requested'));
    await flush();
    act(() => result.current.confirm());
    act(() => result.current.confirm());
    expect(result.current.busy).toBe(true);
    await flush();
    expect(order).toEqual(['stop project:4']);
    await act(async () => vi.advanceTimersByTime(3000));
    await flush();
    expect(order).toEqual(['stop project:4', 'clock-out {"source":"manual","positionMs":1500}']);
    await act(async () => vi.advanceTimersByTime(3999));
    await flush();
    expect(destroyed()).toBe(0);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(destroyed()).toBe(1);
    // A close request after confirming passes straight through.
    act(() => fake.emit('shell://close-requested'));
    await flush();
    expect(destroyed()).toBe(2);
  });

  it('failures of the stop and the clock-out still close the window', async () => {
    useTaskTimerStore.setState({ activeTaskId: 't1', stopTimerOnService: () => Promise.reject(new Error('offline')) } as never);
    useClockStore.setState({ isClockedIn: true, clockOut: () => Promise.reject(new Error('offline')) });
    const { result } = await mountInterception();
    act(() => result.current.confirm());
    await flush();
    expect(destroyed()).toBe(1);
  });
});

describe('close dialog', () => {
  it('shows the busy label and disables both buttons', () => {
    const { rerender } = render(<CloseDialog busy={false} onCancel={() => {}} onConfirm={() => {}} />);
    expect(screen.getByText(/^Closing Qorva HR will clock you out and stop any running task timer\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clock Out & Close' }));
    rerender(<CloseDialog busy onCancel={() => {}} onConfirm={() => {}} />);
    expect(screen.getByRole('button', { name: 'Clocking out…' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Cancel' }).hasAttribute('disabled')).toBe(true);
  });
});
