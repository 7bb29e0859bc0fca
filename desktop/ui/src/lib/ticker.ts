import { useEffect, useState, useSyncExternalStore } from 'react';

// One clock for every on-screen ticker: a single one-second interval runs while at least one
// ticker listens, and every listener hears the same tick, so the page renders and repaints once
// a second however many figures count. A ticker stops while the page is hidden (the window is
// closed to the tray or minimised) unless it asks to keep counting, and catches up when it shows.

type Listener = (now: number) => void;
const listeners = new Set<Listener>();
let interval: ReturnType<typeof setInterval> | null = null;

function listen(fn: Listener): () => void {
  listeners.add(fn);
  if (interval === null) {
    interval = setInterval(() => {
      const now = Date.now();
      for (const l of [...listeners]) l(now);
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
 * `Date.now()`, refreshed once a second while `active` and the page is shown (or always, with
 * `whileHidden`, for figures that leave the page, such as the tray text).
 */
export function useSecondTicker(active: boolean, { whileHidden = false }: { whileHidden?: boolean } = {}): number {
  const visible = usePageVisible();
  const running = active && (visible || whileHidden);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    return listen(setNow);
  }, [running]);
  return now;
}
