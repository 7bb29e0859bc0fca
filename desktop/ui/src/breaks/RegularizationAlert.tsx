import { useEffect, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { readLocal, writeLocal } from '../api/storage';
import { employeeIdOf, useAuthStore } from '../stores/auth';
import { localDateKey } from '../lib/format';
import { ALERT_RETRY_MS, alertIssues, dismissKey, issueText, readAlert, type AttendanceAlert } from './alert';

/** How often the popup looks whether the local day has changed. */
const DAY_CHECK_MS = 60_000;

function dayText(date: string): string {
  const d = new Date(`${date}T00:00:00`);
  return Number.isNaN(d.getTime()) ? date : d.toLocaleDateString('en-GB', { weekday: 'short', day: '2-digit', month: 'short', year: 'numeric' });
}

function timeText(t: string | null | undefined): string {
  const d = t ? new Date(t) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }) : '—';
}

/** Yesterday's missing punches, once per employee and day. */
export function RegularizationAlert() {
  const employeeId = employeeIdOf(useAuthStore((s) => s.user));
  const [alert, setAlert] = useState<AttendanceAlert | null>(null);

  useEffect(() => {
    setAlert(null);
    if (!employeeId) return;
    let live = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let day = localDateKey();
    // Read again once a failed read's entry has expired, and on the first check of a new day.
    const read = () => {
      clearTimeout(retry);
      day = localDateKey();
      void readAlert(employeeId).then(({ alert: a, failed }) => {
        if (!live) return;
        if (failed) retry = setTimeout(read, ALERT_RETRY_MS);
        const shown = alertIssues(a).length > 0 && readLocal(dismissKey(employeeId, a!.date!)) === null;
        setAlert(shown ? a : null);
      });
    };
    read();
    const dayCheck = setInterval(() => {
      if (localDateKey() !== day) read();
    }, DAY_CHECK_MS);
    return () => {
      live = false;
      clearTimeout(retry);
      clearInterval(dayCheck);
    };
  }, [employeeId]);

  if (!alert || !employeeId) return null;
  const issues = alertIssues(alert);
  const dismiss = () => {
    writeLocal(dismissKey(employeeId, alert.date!), new Date().toISOString());
    setAlert(null);
  };
  return (
    <div className="fixed inset-0 z-30 flex items-center justify-center bg-black/30 p-6 backdrop-blur-sm" role="dialog" aria-modal="true" aria-labelledby="reg-alert-title">
      <div className="w-full rounded-2xl bg-white p-5 shadow-card animate-fade-in">
        <AlertTriangle className="h-7 w-7 text-amber-500" aria-hidden />
        <h2 id="reg-alert-title" className="mt-2 text-base font-semibold">
          Check yesterday's attendance
        </h2>
        <div className="mt-3 rounded-xl bg-muted p-3 text-sm">
          <div className="font-medium">{dayText(alert.date!)}</div>
          {(alert.clockIn || alert.clockOut) && (
            <div className="text-xs text-muted-foreground">
              {`In ${timeText(alert.clockIn)}\u00a0 ·\u00a0 Out ${timeText(alert.clockOut)}`}
            </div>
          )}
          <ul className="mt-2 list-disc pl-4 text-xs">
            {issues.map((i) => (
              <li key={i}>{issueText(i)}</li>
            ))}
          </ul>
        </div>
        <p className="mt-3 text-xs text-muted-foreground">Raise a correction for this day from the QorvaHR web or mobile app. It goes to your approver from there.</p>
        <button type="button" onClick={dismiss} className="mt-4 w-full rounded-xl bg-primary py-2.5 text-sm font-semibold text-white">
          Got it
        </button>
      </div>
    </div>
  );
}
