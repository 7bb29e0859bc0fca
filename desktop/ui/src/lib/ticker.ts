import { useEffect, useLayoutEffect, useReducer, useRef, useState, useSyncExternalStore } from 'react';

// One clock for every on-screen ticker: a single one-second interval runs while at least one
// ticker listens, and every listener hears the same tick, so the page renders and repaints once
// a second however many figures count. A ticker stops while the page is hidden (the window is
// closed to the tray or minimised) unless it asks to keep counting, and catches up when it shows.
// A figure derived from the clock (a minute count, a formatted text) renders again only when it
// changes, so a tick that changes nothing on screen costs no rendering. Pulsing dots step on the
// same tick (see `usePulse`), so the figures and the dots change together in one repaint a second.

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
 * A ref for a `.ticking-figure` box whose text is `compute(now)`, recomputed once a second while
 * `active` and the page is shown, and after every render of its component. The text is written
 * straight into the box's one text node (and the box sized to it in ch) without rendering, so a
 * tick that changes the figure changes that text node alone, as little as a page can change.
 */
export function useTickingFigure(active: boolean, compute: (now: number) => string): (el: HTMLElement | null) => void {
  const visible = usePageVisible();
  const running = active && visible;
  const box = useRef<HTMLElement | null>(null);
  const latest = useRef(compute);
  latest.current = compute;
  const write = useRef((now: number) => {
    const el = box.current;
    if (!el) return;
    const text = latest.current(now);
    const node = el.firstChild;
    if (node instanceof Text && node === el.lastChild) {
      if (node.data === text) return;
      node.data = text;
    } else {
      el.textContent = text;
    }
    const width = `${text.length}ch`;
    if (el.style.width !== width) el.style.width = width;
  }).current;
  // A render (the store changed) writes the figure before the page paints.
  useLayoutEffect(() => write(Date.now()));
  useEffect(() => {
    if (!running) return;
    return listen(() => write(Date.now()));
  }, [running, write]);
  return useRef((el: HTMLElement | null) => {
    box.current = el;
    if (el) write(Date.now());
  }).current;
}

/**
 * `Date.now()`, refreshed once a second while `active` and the page is shown (or always, with
 * `whileHidden`, for figures that leave the page, such as the tray text).
 */
export function useSecondTicker(active: boolean, options: { whileHidden?: boolean } = {}): number {
  return useTicked(active, (now) => now, options);
}

// ---- pulsing dots ----

// The dots shown now, each dimmed on every other tick. Their attribute is set straight on the
// element, without rendering, in the same tick as the figures' texts.
const dots = new Set<HTMLElement>();
let dim = false;
let stopPulse: (() => void) | null = null;

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

function stepDots(): void {
  dim = !dim && !reducedMotion();
  for (const d of dots) d.toggleAttribute('data-pulse-dim', dim);
}

function addDot(el: HTMLElement): () => void {
  dots.add(el);
  el.toggleAttribute('data-pulse-dim', dim);
  if (!stopPulse) stopPulse = listen(stepDots);
  return () => {
    dots.delete(el);
    if (dots.size === 0 && stopPulse) {
      stopPulse();
      stopPulse = null;
      dim = false;
    }
  };
}

/**
 * A ref for a dot that pulses on the shared tick: dimmed on every other tick while the page is
 * shown, never with reduced motion, and still (not dimmed) while the page is hidden.
 */
export function usePulse(): (el: HTMLElement | null) => void {
  const visible = usePageVisible();
  const [el, setEl] = useState<HTMLElement | null>(null);
  useEffect(() => {
    if (!el || !visible) return;
    const remove = addDot(el);
    return () => {
      remove();
      el.removeAttribute('data-pulse-dim');
    };
  }, [el, visible]);
  return setEl;
}
