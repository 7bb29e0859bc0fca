import { useCallback, useEffect, useRef, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { mainWindow } from '../shell';
import { PRODUCT_NAME } from '../api/config';
import { clockedInOnceClockInsLand, clockInsLanded, useClockStore } from '../stores/clock';
import { useFullWindowHold } from '../stores/windowMode';
import { dropSessionCarry } from '../stores/auth';
import { leaveProgram, wayOutUnderWay } from '../lib/sessionEnd';
import { stopTimerOnService } from '../stores/taskActions';

export const STOP_WAIT_MS = 3_000;
export const CLOCK_OUT_WAIT_MS = 4_000;
/**
 * The clock-out's position read on the way out: well inside the wait for the clock-out, so the
 * request leaves (without a position once this passes) and is answered before the window goes.
 */
export const CLOSE_POSITION_MS = 1_500;

/** The window's close ends the program: no later start is taken for an update's restart. */
function closeWindow(): void {
  dropSessionCarry();
  mainWindow.destroy().catch((err) => console.error('[AppRoot] window close failed:', err));
}

/**
 * Leaves the program: the tracking loops send what they hold, a clock-in in flight lands, the
 * timer that runs on the service stops and the employee is clocked out, each within its limit;
 * only then does the window close.
 */
export function clockOutAndClose(): Promise<void> {
  return leaveProgram(
    {
      clockedIn: async () => {
        await clockInsLanded();
        return true;
      },
      stopTimer: stopTimerOnService,
      stopMs: STOP_WAIT_MS,
      clockOut: () => useClockStore.getState().clockOut({ source: 'manual', positionMs: CLOSE_POSITION_MS }),
      clockOutMs: CLOCK_OUT_WAIT_MS,
    },
    undefined,
    async () => closeWindow(),
  );
}

/** Intercepts the window's close: clocked in, it asks first; otherwise it closes at once. */
export function useCloseToClockOut() {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const closing = useRef(false);
  const deciding = useRef(false);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    const decide = async () => {
      // A close while a way out runs (Clock Out & Close, a sign-out, an update's restart, the
      // system's end) is that same end: the window stays until it is over, and goes with it.
      for (let going = wayOutUnderWay(); going; going = wayOutUnderWay()) {
        if (await going) return;
      }
      // Once Clock Out & Close has closed the window, a close passes straight through.
      if (closing.current) {
        closeWindow();
        return;
      }
      // A clock-in in flight is waited for (within its limit) before the close is decided; one
      // still unanswered then counts as clocked in.
      if (await clockedInOnceClockInsLand()) {
        setOpen(true);
        return;
      }
      closing.current = true;
      closeWindow();
    };
    mainWindow
      .onCloseRequested(() => {
        if (deciding.current) return;
        deciding.current = true;
        void decide().finally(() => {
          deciding.current = false;
        });
      })
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch((err) => console.warn('[AppRoot] close interception unavailable:', err));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const confirm = useCallback(() => {
    if (closing.current) return;
    closing.current = true;
    setBusy(true);
    void clockOutAndClose();
  }, []);

  return { open, busy, cancel: () => setOpen(false), confirm };
}

/** The window's close, intercepted for as long as the page runs, and its dialog while open. */
export function CloseToClockOut() {
  const close = useCloseToClockOut();
  return close.open ? <CloseDialog busy={close.busy} onCancel={close.cancel} onConfirm={close.confirm} /> : null;
}

/** Shown only while open; it holds the full window, so the mini bar grows to fit it. */
export function CloseDialog({ busy, onCancel, onConfirm }: { busy: boolean; onCancel(): void; onConfirm(): void }) {
  useFullWindowHold(true, 'close-dialog');
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-black/40 p-6 animate-fade-in" role="dialog" aria-modal="true" aria-labelledby="close-title">
      <div className="w-full rounded-2xl bg-white p-5 text-center shadow-card">
        <AlertTriangle className="mx-auto mb-2 h-8 w-8 text-amber-500" aria-hidden />
        <h2 id="close-title" className="text-base font-semibold">Clock out &amp; close?</h2>
        <p className="mt-2 text-sm text-muted-foreground">
          {`Closing ${PRODUCT_NAME} will clock you out and stop any running task timer. You can clock back in when you reopen the app.`}
        </p>
        <div className="mt-4 flex gap-2">
          <button type="button" disabled={busy} onClick={onCancel} className="flex-1 rounded-xl bg-muted py-2.5 text-sm font-medium disabled:opacity-60">
            Cancel
          </button>
          <button type="button" disabled={busy} onClick={onConfirm} className="flex-1 rounded-xl bg-rose-500 py-2.5 text-sm font-semibold text-white disabled:opacity-60">
            {busy ? 'Clocking out…' : 'Clock Out & Close'}
          </button>
        </div>
      </div>
    </div>
  );
}
