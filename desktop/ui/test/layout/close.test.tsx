import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { CloseDialog, useCloseToClockOut } from '../../src/app/CloseDialog';
import { PageRoot } from '../../src/app/PageRoot';
import { useAuthStore } from '../../src/stores/auth';
import { useClockStore } from '../../src/stores/clock';
import { useAppGateStore, useUpdateRequiredStore } from '../../src/stores/gates';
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

describe('the close over the gates', () => {
  // The page's layers, in document order, and the one an element is drawn in.
  const layers = () => [...document.querySelectorAll<HTMLElement>('[data-layer]')].map((l) => l.dataset.layer);
  const layerOf = (el: Element) => (el.closest('[data-layer]') as HTMLElement | null)?.dataset.layer;
  const dialog = () => screen.queryByRole('dialog', { name: 'Clock out & close?' });

  it.each([
    ['update required', 'Update Required', () => useUpdateRequiredStore.getState().setRequired({ minVersion: '1.1.0', currentVersion: '1.0.26', message: '' })],
    ['wrong application', 'Wrong app for this workspace', () => useAppGateStore.getState().setBlocked({ message: null })],
  ])('%s: the dialog opens in the layer above the gate; Cancel leaves the gate; confirming clocks out and closes', async (_n, title, raise) => {
    const clockOut = vi.fn(async () => true);
    useClockStore.setState({ isClockedIn: true, clockInMs: Date.now() - 60_000, fetchShiftAndStats: async () => {}, fetchStatus: async () => {}, clockOut });
    useAuthStore.setState({ user: { firstName: 'Dana' }, isAuthenticated: true, isLoading: false, loadUser: async () => {} });
    render(<PageRoot />);
    await flush();
    act(raise);
    const gate = screen.getByRole('alertdialog');
    expect(gate.textContent).toContain(title);

    act(() => fake.emit('shell://close-requested'));
    await flush();
    expect(layers()).toEqual(['app', 'gates', 'window']);
    expect(layerOf(gate)).toBe('gates');
    expect(layerOf(dialog()!)).toBe('window');
    expect(layerOf(screen.getByRole('navigation', { name: 'Sections' }))).toBe('app');

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(dialog()).toBeNull();
    expect(screen.getByRole('alertdialog')).toBe(gate);
    expect(destroyed()).toBe(0);

    act(() => fake.emit('shell://close-requested'));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Clock Out & Close' }));
    await flush();
    expect(clockOut).toHaveBeenCalledTimes(1);
    expect(clockOut.mock.calls[0]).toEqual([expect.objectContaining({ source: 'manual' })]);
    expect(destroyed()).toBe(1);
  });
});
