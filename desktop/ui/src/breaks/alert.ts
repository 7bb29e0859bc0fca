import apiClient from '../api/client';
import { localDateKey } from '../lib/format';
import { ownEntry } from '../lib/lookup';
import { replyData } from '../api/replies';

export interface AttendanceAlert {
  show?: boolean;
  date?: string;
  issues?: string[];
  clockIn?: string | null;
  clockOut?: string | null;
}

export const ALERT_FRESH_MS = 30 * 60_000;
export const ALERT_RETRY_MS = 2 * 60_000;

export interface AlertRead {
  alert: AttendanceAlert | null;
  /** The read failed: its cache entry expires 2 minutes after it began. */
  failed: boolean;
}

const cache = new Map<string, { at: number; result: Promise<AlertRead> }>();

export function resetAlertCache(): void {
  cache.clear();
}

/** Yesterday's attendance alert, read at most once per 30 minutes (a failure is retried after 2). */
export function readAlert(employeeId: string): Promise<AlertRead> {
  const key = `${employeeId}:${localDateKey()}`;
  const now = Date.now();
  const hit = cache.get(key);
  if (hit && now - hit.at < ALERT_FRESH_MS) return hit.result;
  const entry = { at: now, result: Promise.resolve<AlertRead>({ alert: null, failed: false }) };
  entry.result = apiClient.get('/regularization/alert').then(
    (r) => ({ alert: replyData<AttendanceAlert>(r) ?? null, failed: false }),
    () => {
      entry.at = now - ALERT_FRESH_MS + ALERT_RETRY_MS;
      return { alert: null, failed: true };
    },
  );
  cache.set(key, entry);
  return entry.result;
}

export function readRegularizationAlert(employeeId: string): Promise<AttendanceAlert | null> {
  return readAlert(employeeId).then((r) => r.alert);
}

const ISSUE_TEXT: Readonly<Record<string, string>> = {
  missing_clock_out: 'Your clock-out is missing — the day was left open.',
  no_punch: 'No clock-in or clock-out was recorded for the day.',
};

/** The words for an issue the service names, or undefined for one not known here. */
export function issueText(issue: unknown): string | undefined {
  return ownEntry(ISSUE_TEXT, issue);
}

export const dismissKey = (employeeId: string, date: string) => `regularizationAlert:${employeeId}:${date}`;

/** The issues the popup names, or none when it should not show. */
export function alertIssues(alert: AttendanceAlert | null): string[] {
  if (!alert?.show || !alert.date) return [];
  return (alert.issues ?? []).filter((i) => issueText(i) !== undefined);
}
