import { describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { autoModeChange, placeMainWindow, type ModeInputs } from '../../src/app/window';
import { waitAtMost } from '../../src/api/wait';
import { useWindowModes } from '../../src/app/MainLayout';
import { useTaskTimerStore } from '../../src/stores/taskTimer';
import { useWindowModeStore } from '../../src/stores/windowMode';

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

describe('placeMainWindow', () => {
  const cases = [
    { name: 'plain monitor', monitor: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }, w: 420, h: 700, at: { x: 1488, y: 308 } },
    { name: 'scaled monitor to the right', monitor: { position: { x: 3840, y: 0 }, size: { width: 2880, height: 1800 }, scaleFactor: 2 }, w: 340, h: 64, at: { x: 1920 + 1440 - 340 - 12, y: 900 - 64 - 72 } },
    { name: 'fractional scale rounds', monitor: { position: { x: 0, y: 0 }, size: { width: 1366, height: 769 }, scaleFactor: 1.5 }, w: 340, h: 64, at: { x: Math.round(1366 / 1.5 - 352), y: Math.round(769 / 1.5 - 136) } },
  ];
  it.each(cases)('bottom-right corner: $name', async ({ monitor, w, h, at }) => {
    fake.on('shell|window_available_monitors', () => [{ name: 'M', ...monitor }, { name: 'second', position: { x: 0, y: 0 }, size: { width: 800, height: 600 }, scaleFactor: 1 }]);
    await placeMainWindow(w, h);
    expect(fake.callsOf('shell|window_set_position')).toEqual([at]);
  });

  it('does nothing without a monitor and survives a refusal', async () => {
    fake.on('shell|window_available_monitors', () => []);
    await placeMainWindow(420, 700);
    expect(fake.callsOf('shell|window_set_position')).toEqual([]);
    fake.on('shell|window_available_monitors', () => {
      throw 'shell|window_available_monitors not allowed';
    });
    await expect(placeMainWindow(420, 700)).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith('[Position] error:', expect.anything());
  });
});

describe('mode rules', () => {
  const base: ModeInputs = { clockedIn: true, taskRunning: true, mini: false, userExpanded: false, held: false, pulsed: false };
  const cases: [string, Partial<ModeInputs>, 'mini' | 'full' | null][] = [
    ['task starts while clocked in: shrink', {}, 'mini'],
    ['user expanded: stays full', { userExpanded: true }, null],
    ['not clocked in: no shrink', { clockedIn: false }, null],
    ['clocked out while mini: full', { clockedIn: false, mini: true }, 'full'],
    ['task stops while mini: full', { taskRunning: false, mini: true }, 'full'],
    ['hold while mini: full', { held: true, mini: true }, 'full'],
    ['hold while full: no shrink', { held: true }, null],
    ['a pulse while mini: full', { pulsed: true, mini: true }, 'full'],
    ['a hold and its pulse while mini: one change to full', { held: true, pulsed: true, mini: true }, 'full'],
    ['already mini with a task: nothing', { mini: true }, null],
  ];
  it.each(cases)('%s', (_name, change, expected) => {
    expect(autoModeChange({ ...base, ...change })).toBe(expected);
  });
});

describe('window modes', () => {
  const sizes = () => fake.callsOf('shell|window_set_size');
  const run = (key: string | null) => act(() => useTaskTimerStore.setState({ activeTaskId: key, activeTimerStart: key ? Date.now() : null }));

  it('shrinks when a task starts, restores when it stops', async () => {
    const { result } = renderHook(() => useWindowModes(true));
    run('project:7');
    await flush();
    expect(result.current.mini).toBe(true);
    expect(sizes()).toEqual([{ width: 340, height: 64 }]);
    expect(fake.callsOf('shell|window_set_position').at(-1)).toEqual({ x: 1920 - 352, y: 1080 - 136 });
    run(null);
    await flush();
    expect(result.current.mini).toBe(false);
    expect(sizes().at(-1)).toEqual({ width: 420, height: 700 });
  });

  it('a hand expansion keeps the window full until the task stops', async () => {
    const { result } = renderHook(() => useWindowModes(true));
    run('t1');
    await flush();
    act(() => result.current.enterFullMode(true));
    await flush();
    expect(result.current.mini).toBe(false);
    run('t2');
    await flush();
    expect(result.current.mini).toBe(false);
    run(null);
    await flush();
    run('t3');
    await flush();
    expect(result.current.mini).toBe(true);
  });

  it('a hold brings the full window back and blocks the shrink while it lasts; a pulse expands', async () => {
    const { result } = renderHook(() => useWindowModes(true));
    run('t1');
    await flush();
    act(() => useWindowModeStore.getState().holdFullWindow('idle-warning'));
    await flush();
    expect(result.current.mini).toBe(false);
    act(() => useWindowModeStore.getState().releaseFullWindow('idle-warning'));
    await flush();
    expect(result.current.mini).toBe(true);
    act(() => useWindowModeStore.getState().requestFullWindow());
    await flush();
    expect(result.current.mini).toBe(false);
  });

  it('the throttle stops a fifth automatic switch within 10 s and keeps the window full', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const { result } = renderHook(() => useWindowModes(true));
    for (let i = 0; i < 3; i++) {
      run(i % 2 ? null : `t${i}`);
      await flush();
    }
    expect(result.current.mini).toBe(true);
    run(null);
    await flush();
    expect(result.current.mini).toBe(false);
    run('t9');
    await flush();
    expect(result.current.mini).toBe(false);
    expect(sizes()).toHaveLength(4);
  });
});

describe('waitAtMost', () => {
  it('gives up after the limit and never fails', async () => {
    vi.useFakeTimers();
    const slow = waitAtMost(new Promise(() => {}), 3000);
    vi.advanceTimersByTime(3000);
    await expect(slow).resolves.toBeUndefined();
    await expect(waitAtMost(Promise.reject(new Error('x')), 10)).resolves.toBeUndefined();
    await expect(waitAtMost(Promise.resolve(5), 10)).resolves.toBe(5);
  });
});
