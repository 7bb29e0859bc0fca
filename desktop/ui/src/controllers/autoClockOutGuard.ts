import { rendererLog } from '../lib/log';

// One automatic clock-out in flight for the page at a time, whichever controller starts it: the
// idle countdown, a lock or a sleep, or the retry of one that found no network. One that finds a
// clock-out under way waits for it and sends nothing; the first one's close and its bookkeeping
// (task stopped, automatic clock-in armed or not) stand for the session.

let underWay: Promise<void> | null = null;

export function autoClockOutUnderWay(): boolean {
  return underWay !== null;
}

/**
 * Runs `close` as the page's automatic clock-out and resolves true once it has ended. When another
 * is under way it runs nothing: it waits for that one and resolves false. `label` opens the log
 * line that says so ("[IdleWarning] auto clock-out:", "[SystemEvents] lock:").
 */
export async function runAutoClockOut(label: string, close: () => Promise<void>): Promise<boolean> {
  if (underWay) {
    rendererLog('info', `${label} another automatic clock-out of this app is under way — waiting for it, none sent`);
    await underWay;
    return false;
  }
  let ended!: () => void;
  const mine = new Promise<void>((resolve) => {
    ended = resolve;
  });
  underWay = mine;
  try {
    await close();
  } finally {
    if (underWay === mine) underWay = null;
    ended();
  }
  return true;
}

/** Tests begin each case as a fresh page load. */
export function resetAutoClockOutGuard(): void {
  underWay = null;
}
