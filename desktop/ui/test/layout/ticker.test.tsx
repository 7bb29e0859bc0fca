import { describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { ClockTicker, trayText } from '../../src/app/ClockTicker';
import { useClockStore } from '../../src/stores/clock';

const tray = () => fake.callsOf('update_tray_tooltip').map((a) => a.text);

describe('ClockTicker', () => {
  it.each([
    [0, 'Qorva HR — Clocked In (0m)'],
    [59 * 60 + 59, 'Qorva HR — Clocked In (59m)'],
    [2 * 3600 + 5 * 60, 'Qorva HR — Clocked In (2h 05m)'],
  ])('tray text for %i s', (sec, text) => {
    expect(trayText(sec)).toBe(text);
  });

  it('sends the tray text once a minute while clocked in and nothing after a clock-out', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-03-02T09:00:00Z'));
    useClockStore.setState({ isClockedIn: true, clockInMs: Date.now() - 30_000 });
    render(<ClockTicker />);
    expect(tray()).toEqual(['Qorva HR — Clocked In (0m)']);
    await act(async () => vi.advanceTimersByTime(29_000));
    expect(tray()).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(2_000));
    expect(tray()).toEqual(['Qorva HR — Clocked In (0m)', 'Qorva HR — Clocked In (1m)']);
    expect(useClockStore.getState().liveElapsedSec).toBe(61);
    act(() => useClockStore.setState({ isClockedIn: false, clockInMs: null }));
    await act(async () => vi.advanceTimersByTime(180_000));
    expect(tray()).toHaveLength(2);
    expect(useClockStore.getState().liveElapsedSec).toBe(0);
  });

  it('a status read stuck loading for 20 s is ended and asked again', async () => {
    vi.useFakeTimers();
    const fetchStatus = vi.fn(async () => {});
    useClockStore.setState({ loading: true, fetchStatus });
    render(<ClockTicker />);
    await act(async () => vi.advanceTimersByTime(19_999));
    expect(fetchStatus).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(useClockStore.getState().loading).toBe(false);
    expect(fetchStatus).toHaveBeenCalledTimes(1);
  });
});
