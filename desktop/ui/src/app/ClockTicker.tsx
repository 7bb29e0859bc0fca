import { useEffect } from 'react';
import { liveSessionSeconds, useClockStore } from '../stores/clock';
import { useTicked } from '../lib/ticker';
import { notifyTray } from '../stores/idle';
import { PRODUCT_NAME } from '../api/config';
import { formatHm } from '../lib/format';

export const STUCK_LOADING_MS = 20_000;

export function trayText(seconds: number): string {
  return `${PRODUCT_NAME} — Clocked In (${formatHm(seconds)})`;
}

/** Keeps the tray text and the stored live seconds current (hidden or not), and un-sticks a status read. */
export function ClockTicker() {
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const loading = useClockStore((s) => s.loading);
  const counting = useClockStore((s) => s.isClockedIn && s.clockInMs !== null);
  // The tray shows whole minutes: the ticker hears every tick, but renders once a minute.
  const minute = useTicked(counting, (now) => Math.floor(liveSessionSeconds(now) / 60), { whileHidden: true });

  useEffect(() => {
    const seconds = liveSessionSeconds();
    const live = isClockedIn ? seconds : 0;
    useClockStore.setState({ liveElapsedSec: live });
    if (isClockedIn) notifyTray(trayText(seconds));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [minute, isClockedIn]);

  useEffect(() => {
    if (!loading) return;
    const t = setTimeout(() => {
      useClockStore.setState({ loading: false });
      void useClockStore.getState().fetchStatus();
    }, STUCK_LOADING_MS);
    return () => clearTimeout(t);
  }, [loading]);

  return null;
}
