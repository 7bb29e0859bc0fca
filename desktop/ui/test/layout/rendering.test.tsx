import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { Profiler } from 'react';
import { act, render, screen } from '@testing-library/react';
import { MiniBar } from '../../src/app/MiniBar';
import { AppHeader } from '../../src/app/AppHeader';
import { ClockTicker } from '../../src/app/ClockTicker';
import { useSecondsSince } from '../../src/tasks/useTicker';
import { useClockStore, useLiveSessionSeconds } from '../../src/stores/clock';
import { useTaskTimerStore } from '../../src/stores/taskTimer';
import { useDesktopConfigStore } from '../../src/stores/desktopConfig';
import { CompactClockCard } from '../../src/home/CompactClockCard';

// The clock card's button, counted: it shows nothing that counts, so a tick must not render it.
const buttonRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('../../src/home/ClockButton', async (load) => {
  const real = await load<typeof import('../../src/home/ClockButton')>();
  return {
    ...real,
    ClockButton: (props: Parameters<typeof real.ClockButton>[0]) => {
      buttonRenders.count += 1;
      return real.ClockButton(props);
    },
  };
});

// What the page costs while it sits open all day: its figures tick once a second together and
// stop while the window is hidden, and its endless animations step a few times a second.

let hidden = false;
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
function setHidden(value: boolean) {
  hidden = value;
  document.dispatchEvent(new Event('visibilitychange'));
}
afterEach(() => {
  hidden = false;
});

const START = new Date('2026-03-02T09:00:00Z').getTime();

function SinceProbe() {
  return <span data-testid="figure">{useSecondsSince(START)}</span>;
}
function SessionProbe() {
  return <span data-testid="figure">{useLiveSessionSeconds()}</span>;
}
function clockedIn() {
  useClockStore.setState({ isClockedIn: true, clockInMs: START });
}
function taskRunning() {
  useTaskTimerStore.setState({ activeTaskId: 't1', activeTimerStart: START, myTasks: [{ id: 't1', title: 'Report', my_tracked_minutes: 0 }] });
}

describe('on-screen tickers', () => {
  it.each([
    { name: 'a running task', ui: () => <SinceProbe />, id: 'figure', step: 1_000, at: ['0', '1', '1', '4'] },
    { name: 'the live session', ui: () => <SessionProbe />, id: 'figure', step: 1_000, at: ['0', '1', '1', '4'], setup: clockedIn },
    { name: 'the mini bar', ui: () => <MiniBar onExpand={() => {}} />, id: 'mini-total', step: 60_000, at: ['0m', '1m', '1m', '4m'], setup: taskRunning },
  ])('$name counts while shown, stops while hidden and catches up when shown again', async ({ ui, id, step, at, setup }) => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
    setup?.();
    const figure = () => screen.getByTestId(id).textContent;
    render(ui());
    expect(figure()).toBe(at[0]);
    await act(async () => vi.advanceTimersByTime(step));
    expect(figure()).toBe(at[1]);
    act(() => setHidden(true));
    await act(async () => vi.advanceTimersByTime(3 * step));
    expect(figure()).toBe(at[2]);
    expect(vi.getTimerCount()).toBe(0);
    act(() => setHidden(false));
    expect(figure()).toBe(at[3]);
  });

  it('the tray text keeps counting while the window is hidden', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(START + 30_000);
    clockedIn();
    render(<ClockTicker />);
    act(() => setHidden(true));
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(fake.callsOf('update_tray_tooltip').map((a) => a.text)).toEqual(['Qorva HR — Clocked In (0m)', 'Qorva HR — Clocked In (1m)']);
  });

  it('every figure on screen hears one and the same tick', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
    clockedIn();
    taskRunning();
    render(<SinceProbe />);
    const one = vi.getTimerCount();
    render(
      <>
        <SessionProbe />
        <MiniBar onExpand={() => {}} />
      </>,
    );
    expect(vi.getTimerCount()).toBe(one);
    await act(async () => vi.advanceTimersByTime(2_000));
    expect(screen.getAllByTestId('figure').map((e) => e.textContent)).toEqual(['2', '2']);
  });
});

describe('a tick renders only what it changes', () => {
  it.each([
    { name: 'the mini bar', setup: taskRunning, ui: () => <MiniBar onExpand={() => {}} />, shown: () => screen.getByTestId('mini-total').textContent, after: '1m' },
    {
      name: 'the tray ticker',
      setup: clockedIn,
      ui: () => <ClockTicker />,
      shown: () => fake.callsOf('update_tray_tooltip').at(-1)?.text,
      after: 'Qorva HR — Clocked In (1m)',
    },
  ])('$name, which shows whole minutes, renders once a minute', async ({ setup, ui, shown, after }) => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
    setup();
    let commits = 0;
    render(
      <Profiler id="ticked" onRender={() => (commits += 1)}>
        {ui()}
      </Profiler>,
    );
    const mounted = commits;
    await act(async () => vi.advanceTimersByTime(59_000));
    expect(commits).toBe(mounted);
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(shown()).toBe(after);
    expect(commits).toBe(mounted + 1);
  });

  it('a tick of the compact clock card changes the clock text node and nothing else', async () => {
    vi.useFakeTimers();
    // Half a minute in, so that no minute figure of the card changes in the next five seconds.
    vi.setSystemTime(START + 30_000);
    clockedIn();
    let commits = 0;
    const { container } = render(
      <Profiler id="card" onRender={() => (commits += 1)}>
        <CompactClockCard />
      </Profiler>,
    );
    await act(async () => {});
    const clock = container.querySelector('.ticking-figure')!;
    const text = clock.firstChild;
    const mounted = commits;
    const changed: Node[] = [];
    const kinds = new Set<string>();
    new MutationObserver((records) => {
      for (const r of records) (changed.push(r.target), kinds.add(r.type));
    }).observe(container, { subtree: true, attributes: true, characterData: true, childList: true });
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(clock.textContent).toBe('00:00:35');
    expect(clock.firstChild).toBe(text);
    expect([...kinds]).toEqual(['characterData']);
    expect(new Set(changed)).toEqual(new Set([text]));
    expect(changed).toHaveLength(5);
    expect(commits).toBe(mounted);
  });

  it('the compact clock card counts its clock every second without rendering the rest of the card', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
    clockedIn();
    const { container } = render(<CompactClockCard />);
    const clock = () => container.querySelector('span.font-mono')!.textContent;
    expect(clock()).toBe('00:00:00');
    const before = buttonRenders.count;
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(clock()).toBe('00:00:05');
    expect(screen.getByText(/this session/).textContent).toMatch(/^0m this session/);
    expect(buttonRenders.count).toBe(before);
  });
});

// The theme's animations, from the page's own style sheet: name → its `animation` value.
const css = readFileSync(resolve(__dirname, '../../src/index.css'), 'utf8');
const animations = new Map([...css.matchAll(/--animate-([\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2]]));

function endlessAnimationsIn(root: HTMLElement): string[] {
  const used = new Set<string>();
  for (const el of root.querySelectorAll('[class]')) {
    for (const c of el.getAttribute('class')!.split(/\s+/)) if (c.startsWith('animate-')) used.add(c.slice('animate-'.length));
  }
  return [...used].filter((n) => /infinite/.test(animations.get(n) ?? ''));
}

function withMonitoringChip() {
  clockedIn();
  useDesktopConfigStore.setState({ config: { screenshot: { enabled: true } } } as never);
}

let reduceMotion = false;
function stubMotionPreference() {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: reduceMotion && query.includes('reduce'), media: query }));
}
afterEach(() => {
  reduceMotion = false;
  vi.unstubAllGlobals();
});

describe('pulsing dots while clocked in', () => {
  const cases = [
    { name: 'the mini bar', setup: taskRunning, ui: () => <MiniBar onExpand={() => {}} /> },
    { name: 'the header with the monitoring chip', setup: withMonitoringChip, ui: () => <AppHeader onMinimise={() => {}} /> },
  ];
  const dimmed = (root: HTMLElement) => [...root.querySelectorAll('.pulse-dot')].map((d) => d.hasAttribute('data-pulse-dim'));

  it.each(cases)('$name runs no endless animation: its dot dims on every other tick of the one shared clock', async ({ setup, ui }) => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
    stubMotionPreference();
    setup();
    const { container } = render(ui());
    expect(endlessAnimationsIn(container)).toEqual([]);
    expect(vi.getTimerCount()).toBe(1);
    const seen = [dimmed(container)];
    for (let i = 0; i < 3; i++) {
      await act(async () => vi.advanceTimersByTime(1_000));
      seen.push(dimmed(container));
    }
    expect(seen).toEqual([[false], [true], [false], [true]]);
  });

  it.each(cases)('$name keeps its dot still with reduced motion and while hidden', async ({ setup, ui }) => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
    reduceMotion = true;
    stubMotionPreference();
    setup();
    const { container } = render(ui());
    await act(async () => vi.advanceTimersByTime(3_000));
    expect(dimmed(container)).toEqual([false]);
    reduceMotion = false;
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(dimmed(container)).toEqual([true]);
    act(() => setHidden(true));
    expect(dimmed(container)).toEqual([false]);
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(dimmed(container)).toEqual([false]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a dot and the clock change in the same tick, on the one interval', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(START + 30_000);
    stubMotionPreference();
    withMonitoringChip();
    const { container } = render(
      <>
        <AppHeader onMinimise={() => {}} />
        <CompactClockCard />
      </>,
    );
    await act(async () => {});
    expect(vi.getTimerCount()).toBe(1);
    const changes: string[] = [];
    new MutationObserver((records) => changes.push(records.map((r) => r.type).sort().join('+'))).observe(container, {
      subtree: true,
      attributes: true,
      characterData: true,
      childList: true,
    });
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(changes).toEqual(['attributes+characterData']);
  });
});
