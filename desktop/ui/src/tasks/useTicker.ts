import { useSecondTicker } from '../lib/ticker';

/** Whole seconds since `startMs` (never negative), refreshed every second while `startMs` is set and the page shows. */
export function useSecondsSince(startMs: number | null): number {
  const now = useSecondTicker(startMs !== null);
  return startMs === null ? 0 : Math.max(0, Math.floor((now - startMs) / 1000));
}
