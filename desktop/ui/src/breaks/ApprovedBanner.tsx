import { useEffect, useState } from 'react';
import { CheckCircle2, X } from 'lucide-react';
import { readLocal, writeLocal } from '../api/storage';
import { employeeIdOf, useAuthStore } from '../stores/auth';
import { useClockStore, type DayRow } from '../stores/clock';
import { formatHours } from '../lib/format';

export const seenKey = (employeeId: string) => `reg_approved_seen_at:${employeeId}`;

/** The week's most recent approval (the first of equal ones). */
export function latestApproval(days: DayRow[]): { at: string; hours: number; date: string } | null {
  let best: DayRow | null = null;
  for (const d of days) {
    const at = d.regularization_last_approved_at;
    if (at && (!best || at > (best.regularization_last_approved_at as string))) best = d;
  }
  return best ? { at: best.regularization_last_approved_at as string, hours: Number(best.regularized_hours) || 0, date: best.date } : null;
}

function dayText(date: string): string {
  const d = new Date(`${date}T00:00:00`);
  return Number.isNaN(d.getTime()) ? date : d.toLocaleDateString('en-US', { weekday: 'long', month: 'short', day: 'numeric' });
}

export function RegularizationApprovedBanner() {
  const employeeId = employeeIdOf(useAuthStore((s) => s.user));
  const stats = useClockStore((s) => s.weeklyStats);
  const latest = latestApproval(stats);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const stored = employeeId ? readLocal(seenKey(employeeId)) : null;

  useEffect(() => {
    if (employeeId && latest && stored === null) writeLocal(seenKey(employeeId), latest.at);
  }, [employeeId, latest?.at, stored]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!employeeId || !latest || stored === null || !(stored < latest.at) || dismissed === latest.at) return null;
  const day = dayText(latest.date);
  return (
    <div className="flex items-start gap-2 rounded-2xl bg-emerald-50 p-3 text-sm text-emerald-800">
      <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
      <div className="flex-1">
        <div className="font-semibold">Regularization approved</div>
        {latest.hours > 0 ? (
          <p className="text-xs">
            Your approver added <b>{formatHours(latest.hours)}</b> to {day}. It is already counted in your hours.
          </p>
        ) : (
          <p className="text-xs">Your correction to {day} was approved and your hours have been updated.</p>
        )}
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={() => {
          writeLocal(seenKey(employeeId), latest.at);
          setDismissed(latest.at);
        }}
      >
        <X className="h-4 w-4" aria-hidden />
      </button>
    </div>
  );
}
