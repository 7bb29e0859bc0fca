import { describe, expect, it } from 'vitest';
import { renderHook } from '@testing-library/react';
import { allowAutoWindowSwitch, useFullWindowHold, useWindowModeStore } from '../src/stores/windowMode';

const warnings = () => fake.callsOf('append_log').filter((a) => String(a.message).includes('window-mode'));

describe('automatic window switch throttle', () => {
  it('allows four switches within 10 s', () => {
    const t = 1_000_000;
    expect([0, 1000, 2000, 3000].map((d, i) => allowAutoWindowSwitch(i % 2 ? 'full' : 'mini', t + d))).toEqual([true, true, true, true]);
    expect(warnings()).toHaveLength(0);
  });

  it('a fifth switch within 10 s holds the full window for 60 s and logs once', () => {
    const t = 1_000_000;
    for (let i = 0; i < 4; i++) allowAutoWindowSwitch(i % 2 ? 'full' : 'mini', t + i * 1000);
    expect(allowAutoWindowSwitch('mini', t + 4000)).toBe(false);
    expect(warnings()).toEqual([{ level: 'warn', message: '[renderer] window-mode: 5 automatic window switches in 10s — holding the full window for 60s' }]);
    expect(allowAutoWindowSwitch('mini', t + 30_000)).toBe(false);
    expect(allowAutoWindowSwitch('full', t + 31_000)).toBe(true);
    expect(allowAutoWindowSwitch('mini', t + 64_001)).toBe(true);
    expect(warnings()).toHaveLength(1);
  });

  it('a fifth switch to full is still allowed', () => {
    const t = 2_000_000;
    for (let i = 0; i < 4; i++) allowAutoWindowSwitch('mini', t + i);
    expect(allowAutoWindowSwitch('full', t + 5)).toBe(true);
  });

  it('forgets switches older than 10 s', () => {
    const t = 3_000_000;
    for (let i = 0; i < 4; i++) allowAutoWindowSwitch('mini', t + i * 100);
    expect(allowAutoWindowSwitch('mini', t + 10_300)).toBe(true);
    expect(warnings()).toHaveLength(0);
  });
});

describe('full-window holds', () => {
  it('holds while active, asks once, and releases when it stops', () => {
    const { rerender, unmount } = renderHook(({ on }) => useFullWindowHold(on, 'idle-warning'), { initialProps: { on: true } });
    expect(useWindowModeStore.getState()).toMatchObject({ locks: ['idle-warning'], pulse: 1 });
    rerender({ on: false });
    expect(useWindowModeStore.getState().locks).toEqual([]);
    rerender({ on: true });
    unmount();
    expect(useWindowModeStore.getState().locks).toEqual([]);
  });

  it('keeps hold names unique and reset leaves the pulse', () => {
    const s = useWindowModeStore.getState();
    s.holdFullWindow('wrong-app');
    s.holdFullWindow('wrong-app');
    s.requestFullWindow();
    expect(useWindowModeStore.getState().locks).toEqual(['wrong-app']);
    useWindowModeStore.getState().reset();
    expect(useWindowModeStore.getState()).toMatchObject({ locks: [], pulse: 1 });
  });
});
