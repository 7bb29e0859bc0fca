import { useEffect, useState } from 'react';

/** Whole seconds since `startMs` (never negative), refreshed every second while `startMs` is set. */
export function useSecondsSince(startMs: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startMs === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [startMs]);
  return startMs === null ? 0 : Math.max(0, Math.floor((now - startMs) / 1000));
}
