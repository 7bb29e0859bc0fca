import { useEffect, useReducer, useRef, useSyncExternalStore } from 'react';

// One clock for every on-screen ticker: a single one-second interval runs while at least one
// ticker listens, and every listener hears the same tick, so the page renders and repaints once
// a second however many figures count. A ticker stops while the page is hidden (the window is
// closed to the tray or minimised) unless it asks to keep counting, and catches up when it shows.
// A figure derived from the clock (a minute count, a formatted text) renders again only when it
// changes, so a tick that changes nothing on screen costs no rendering.

type Listener = () => void;
const listeners = new Set<Listener>();
let interval: ReturnType<typeof setInterval> | null = null;

function listen(fn: Listener): () => void {
  listeners.add(fn);
  if (interval === null) {
    interval = setInterval(() => {
      for (const l of [...listeners]) l();
    }, 1000);
  }
  return () => {
    listeners.delete(fn);
    if (listeners.size === 0 && interval !== null) {
      clearInterval(interval);
      interval = null;
    }
  };
}

function subscribeVisibility(onChange: () => void): () => void {
  document.addEventListener('visibilitychange', onChange);
  return () => document.removeEventListener('visibilitychange', onChange);
}

/** Whether the page is shown (false while its window is hidden or minimised). */
export function usePageVisible(): boolean {
  return useSyncExternalStore(
    subscribeVisibility,
    () => document.visibilityState !== 'hidden',
    () => true,
  );
}

/**
 * `compute(now)`, recomputed once a second while `active` and the page is shown (or always, with
 * `whileHidden`); the component renders again only when the result changes (compare by `Object.is`,
 * so return a number or a text). A render for another reason computes it with the latest tick's time.
 */
export function useTicked<T>(
  active: boolean,
  compute: (now: number) => T,
  { whileHidden = false }: { whileHidden?: boolean } = {},
): T {
  const visible = usePageVisible();
  const running = active && (visible || whileHidden);
  const now = useRef(0);
  if (now.current === 0) now.current = Date.now();
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const value = compute(now.current);
  const latest = useRef({ compute, value });
  latest.current = { compute, value };
  useEffect(() => {
    if (!running) return;
    const tick = () => {
      now.current = Date.now();
      if (!Object.is(latest.current.compute(now.current), latest.current.value)) rerender();
    };
    tick();
    return listen(tick);
  }, [running]);
  return value;
}

/**
 * `Date.now()`, refreshed once a second while `active` and the page is shown (or always, with
 * `whileHidden`, for figures that leave the page, such as the tray text).
 */
export function useSecondTicker(active: boolean, options: { whileHidden?: boolean } = {}): number {
  return useTicked(active, (now) => now, options);
}
