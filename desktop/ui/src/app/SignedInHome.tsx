import { useEffect } from 'react';
import { Clock, LogIn, LogOut } from 'lucide-react';
import { useAuthStore } from '../stores/auth';
import { useClockStore, useLiveSessionSeconds } from '../stores/clock';
import { fetchInactivityPolicy } from '../stores/inactivity';
import { formatHms, greetingFor } from '../lib/format';
import { mergeClasses } from '../lib/cn';

/** The signed-in view until the full layout lands: the clock card and sign-out. */
export function SignedInHome() {
  const user = useAuthStore((s) => s.user);
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const loading = useClockStore((s) => s.loading);
  const error = useClockStore((s) => s.error);
  const notice = useClockStore((s) => s.serverClosedNotice);
  const seconds = useLiveSessionSeconds();

  useEffect(() => {
    const clock = useClockStore.getState();
    void clock.fetchShiftAndStats().then(() => clock.fetchStatus());
    void fetchInactivityPolicy();
    const poll = setInterval(() => void useClockStore.getState().fetchStatus(), 60_000);
    return () => clearInterval(poll);
  }, [isClockedIn]);

  const name = typeof user?.name === 'string' ? user.name : typeof user?.firstName === 'string' ? user.firstName : '';

  const toggle = () => {
    const clock = useClockStore.getState();
    if (clock.loading) return;
    (clock.isClockedIn ? clock.clockOut({ source: 'manual' }) : clock.clockIn()).catch(() => {});
  };

  return (
    <div className="flex min-h-full flex-col gap-4 p-5 animate-fade-in">
      <div>
        <p className="text-sm text-muted-foreground">{greetingFor()}</p>
        <h1 className="text-xl font-semibold" data-testid="user-name">{name}</h1>
      </div>
      <section className="rounded-2xl bg-white p-5 shadow-card">
        <div className="flex items-center gap-2 text-sm text-muted-foreground">
          <Clock className="h-4 w-4" aria-hidden />
          <span data-testid="clock-state">{isClockedIn ? 'Clocked in' : 'Not clocked in'}</span>
        </div>
        <p className="mt-2 font-mono text-3xl font-semibold tabular-nums" data-testid="session-time">{formatHms(seconds)}</p>
        {notice && <p className="mt-2 text-xs text-amber-700">{notice}</p>}
        {error && <p role="alert" className="mt-2 text-xs text-red-700">{error}</p>}
        <button
          type="button"
          onClick={toggle}
          disabled={loading}
          className={mergeClasses(
            'mt-4 flex w-full items-center justify-center gap-2 rounded-xl py-3 text-sm font-semibold text-white',
            isClockedIn ? 'bg-rose-500' : 'bg-primary',
            loading && 'opacity-60',
          )}
        >
          {isClockedIn ? <LogOut className="h-4 w-4" aria-hidden /> : <LogIn className="h-4 w-4" aria-hidden />}
          {isClockedIn ? 'Clock Out' : 'Clock In'}
        </button>
      </section>
      <button type="button" className="mt-auto text-sm text-muted-foreground underline" onClick={() => void useAuthStore.getState().logout()}>
        Sign out
      </button>
    </div>
  );
}
