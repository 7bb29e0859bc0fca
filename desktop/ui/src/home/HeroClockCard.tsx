import { Fingerprint, X } from 'lucide-react';
import { useClockStore } from '../stores/clock';
import { useHelperGateStore } from '../stores/gates';
import { formatClockTime, formatHm, formatHms, formatMinutes, formatShiftRange } from '../lib/format';
import { useSecondTicker } from '../lib/ticker';
import { ProgressRing } from './ProgressRing';
import { Tiles } from './Tiles';
import { useClockToggle } from './useClockToggle';
import { useBreakSummary } from './breakSummary';
import { breakTooltip, showsBreak } from './breakText';
import { punchToAdopt, useLastBiometricPunch } from './biometricPunch';
import { parseServerTime } from './clockFigures';
import { ClockButton, ClockState } from './ClockButton';

export function clockedInAt(firstMs: number | null, ms: number | null): string {
  const at = firstMs ?? ms;
  return at === null ? '—' : formatClockTime(new Date(at));
}


const chip = 'rounded-full bg-muted px-2 py-0.5 text-[11px] font-medium text-foreground/80';

export function HeroClockCard() {
  const t = useClockToggle();
  const now = new Date(useSecondTicker(true));
  const breaks = useBreakSummary();
  const shift = useClockStore((s) => s.shift);
  const firstClockInMs = useClockStore((s) => s.firstClockInMs);
  const clockInMs = useClockStore((s) => s.clockInMs);
  const lateMinutes = useClockStore((s) => s.lateMinutes);
  const error = useClockStore((s) => s.error);
  const notice = useClockStore((s) => s.serverClosedNotice);
  const foreign = useClockStore((s) => s.foreignSession);
  const installing = useHelperGateStore((s) => s.installing);
  const punch = useLastBiometricPunch(t.isClockedIn, () => void useClockStore.getState().fetchStatus().catch(() => {}));

  const allowance = shift && !shift.is_off ? Number(shift.break_minutes) || 0 : 0;
  const showChips = lateMinutes !== null || allowance > 0 || breaks.loaded;
  const swipe = punch?.deviceType === 'in' ? 'IN' : 'OUT';

  return (
    <section className="rounded-3xl bg-white p-5 shadow-hero animate-slide-up">
      <div className="flex items-center justify-between text-sm">
        <span className="font-medium">{now.toLocaleDateString('en-US', { weekday: 'long', month: 'short', day: 'numeric' })}</span>
        <span className="tabular-nums text-muted-foreground">{formatClockTime(now)}</span>
      </div>
      <ClockState on={t.isClockedIn} />
      <div className="mt-3 flex justify-center">
        <ProgressRing progress={t.progress} size={158} stroke={7}>
          <span className="text-xs text-muted-foreground">Today</span>
          <span className="text-2xl font-semibold tabular-nums">{formatHm(t.todayTotalSec)}</span>
          {t.isClockedIn && <span className="font-mono text-xs tabular-nums" data-testid="session-time">{formatHms(t.elapsed)}</span>}
          <span className="text-[11px] text-muted-foreground">of {formatHm(t.expectedSec)}</span>
        </ProgressRing>
      </div>
      <div className="mt-4">
        <Tiles
          items={[
            ['Clocked in', clockedInAt(firstClockInMs, clockInMs)],
            ['Remaining', formatHm(t.remainingSec)],
            ['Shift', formatShiftRange(shift)],
          ]}
        />
      </div>
      {showChips && (
        <div className="mt-3 flex flex-wrap justify-center gap-1.5">
          {typeof lateMinutes === 'number' && (
            <span className={chip}>{lateMinutes <= 0 ? 'On time' : `Late by ${formatMinutes(lateMinutes)}`}</span>
          )}
          {showsBreak(breaks) && (
            <span className={chip} title={breakTooltip(breaks)}>
              {breaks.onBreak ? 'On break ' : 'Break '}
              {formatHm(breaks.totalSec)}
              {breaks.pendingSec > 0 && ` · ${formatHm(breaks.pendingSec)} pending`}
            </span>
          )}
          {allowance > 0 && (
            <span className={chip} title="Break allowed by your shift">
              {formatMinutes(allowance)} allowance
            </span>
          )}
        </div>
      )}
      {breaks.error && (
        <p className="mt-2 text-center text-[11px] text-amber-700" role="status">
          {breaks.error}
        </p>
      )}
      {punch && punchToAdopt(punch, t.isClockedIn, now.getTime()) && (
        <button
          type="button"
          title={`Use the biometric ${swipe} swipe as your active session`}
          onClick={() => void t.toggle()}
          className="mt-3 flex w-full items-start gap-2 rounded-xl bg-primary-soft p-3 text-left text-xs text-primary"
        >
          <Fingerprint className="h-4 w-4 shrink-0" aria-hidden />
          <span>
            You already swiped {swipe} at {formatClockTime(parseServerTime(punch.recordTime))} via {punch.deviceName}. Tap here to use it as your active session.
          </span>
        </button>
      )}
      <ClockButton t={t} className="mt-4 w-full" />
      {t.clockInBlocked && (
        <p className="mt-2 text-xs text-amber-700">Clocking in from the desktop app is turned off by your time tracking policy. Use the web or mobile app.</p>
      )}
      {t.adminGateBlocked && (
        <div className="mt-2 text-xs text-amber-700">
          <p>Administrator approval is required to start tracking. Grant the one-time prompt (you'll need a Mac administrator), then you can clock in.</p>
          <button type="button" className="mt-1 font-semibold underline" onClick={() => void useHelperGateStore.getState().requestAdminAccess()}>
            {installing ? 'Waiting for approval…' : 'Grant administrator access'}
          </button>
        </div>
      )}
      {!t.isClockedIn && notice && (
        <div className="mt-2 flex items-start gap-2 rounded-lg bg-amber-50 p-2 text-xs text-amber-800">
          <span className="flex-1">{notice}</span>
          <button type="button" title="Dismiss" aria-label="Dismiss" onClick={() => useClockStore.getState().dismissServerClosedNotice()}>
            <X className="h-3.5 w-3.5" aria-hidden />
          </button>
        </div>
      )}
      {t.isClockedIn && foreign && (
        <p className="mt-2 text-xs text-amber-700">Clocked in from another device or app — idle tracking is paused on this computer.</p>
      )}
      {error && (
        <p role="alert" className="mt-2 text-xs text-red-700">
          {error}
        </p>
      )}
    </section>
  );
}
