import { useEffect, useState } from 'react';
import { Coffee, LogOut, RefreshCw } from 'lucide-react';
import apiClient from '../api/client';
import { useInactivityStore } from '../stores/inactivity';
import { useClockStore } from '../stores/clock';
import { formatHm } from '../lib/format';
import { mergeClasses } from '../lib/cn';
import { replyMessage } from '../api/replies';
import { claimError, claimRequest, commentRequired, OTHER } from './claim';
import { useTodaysBreaks } from './useTodaysBreaks';
import type { BreakRow } from './rows';
import { PulseDot } from '../lib/PulseDot';

export function breakTime(ms: number | null): string {
  if (ms === null || !Number.isFinite(ms)) return '--:--';
  return new Date(ms).toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit', hour12: true });
}

const VERDICTS: Record<string, [string, string]> = {
  active: ['Counted as active', 'bg-emerald-50 text-emerald-700'],
  pending: ['Awaiting approval', 'bg-amber-50 text-amber-700'],
  rejected: ['Not counted', 'bg-red-50 text-red-700'],
};

function describe(row: BreakRow): string {
  if (row.kind === 'gap') return 'Clocked out and back in';
  return row.alsoPunchedOut ? 'No activity — this also ended your session' : 'No keyboard or mouse activity';
}

function ClaimForm({ row, day, onDone, onCancel }: { row: BreakRow; day: string; onDone(): void; onCancel(): void }) {
  const reasons = useInactivityStore((s) => s.policy.breakReasons);
  const [code, setCode] = useState('');
  const [comment, setComment] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const input = { reasons, code, comment };
  const required = commentRequired(input);

  const send = async () => {
    const problem = claimError(input);
    if (problem) {
      setError(problem);
      return;
    }
    setSending(true);
    try {
      const { path, body } = claimRequest(row, input, day);
      await apiClient.post(path, body);
      setCode('');
      setComment('');
      onDone();
    } catch (err) {
      setError(replyMessage(err, 'Could not send the request. Try again.'));
    } finally {
      setSending(false);
    }
  };

  const disabled = sending || (reasons.length > 0 && !code) || (required && !comment.trim());
  return (
    <div className="mt-2 rounded-xl bg-muted p-3">
      <p className="text-xs font-semibold">What were you doing?</p>
      {reasons.length > 0 && (
        <select aria-label="Reason" value={code} onChange={(e) => setCode(e.target.value)} className="mt-2 w-full rounded-lg border border-border bg-white px-2 py-1.5 text-sm">
          <option value="">Select a reason…</option>
          {reasons.map((r) => (
            <option key={r.code} value={r.code}>
              {r.label}
            </option>
          ))}
          <option value={OTHER}>Other</option>
        </select>
      )}
      <label className="mt-2 block text-xs">
        {required ? 'Describe it — required' : 'Anything to add? (optional)'}
        <textarea
          value={comment}
          onChange={(e) => setComment(e.target.value)}
          placeholder={required ? 'Client call, reviewing a document, whiteboarding…' : 'Add anything that helps your approver (optional)'}
          className="mt-1 w-full rounded-lg border border-border bg-white px-2 py-1.5 text-sm"
          rows={2}
        />
      </label>
      <p className="mt-1 text-[11px] text-muted-foreground">If your approver accepts it, this break counts as active time. Otherwise it stays inactive.</p>
      {error && <p className="mt-1 text-xs text-red-600">{error}</p>}
      <div className="mt-2 flex gap-2">
        <button type="button" onClick={onCancel} className="flex-1 rounded-lg bg-white py-1.5 text-sm">
          Cancel
        </button>
        <button type="button" disabled={disabled} onClick={() => void send()} className="flex-1 rounded-lg bg-primary py-1.5 text-sm font-semibold text-white disabled:opacity-60">
          {sending ? 'Sending…' : 'Send for approval'}
        </button>
      </div>
    </div>
  );
}

export function TodaysBreaks({ hideWhenEmpty = false }: { hideWhenEmpty?: boolean }) {
  const { rows, day, loading, canClaimGaps, reload } = useTodaysBreaks();
  const open = useInactivityStore((s) => s.open);
  const timeoutSeconds = useInactivityStore((s) => s.policy.timeoutSeconds);
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const [formKey, setFormKey] = useState<string | null>(null);
  const n = Math.round(timeoutSeconds / 60);

  useEffect(() => {
    void reload();
  }, [open, isClockedIn, reload]);

  // The last rows stand while a reload runs, so an empty day stays hidden through it.
  if (hideWhenEmpty && rows.length === 0 && !open) return null;
  return (
    <section className="rounded-2xl bg-white p-4 shadow-card">
      <div className="flex items-center gap-2">
        <h2 className="text-sm font-semibold">Today's breaks</h2>
        <span className="text-[11px] text-muted-foreground">{n}m+ without activity</span>
        <div className="flex-1" />
        <button type="button" title="Refresh" aria-label="Refresh" onClick={() => void reload()} className="rounded-lg p-1 hover:bg-muted">
          <RefreshCw className={mergeClasses('h-3.5 w-3.5', loading && 'animate-spin')} aria-hidden />
        </button>
      </div>
      {rows.length === 0 && !open && (
        <div className="py-4 text-center">
          <Coffee className="mx-auto h-6 w-6 text-muted-foreground" aria-hidden />
          <p className="mt-1 text-sm font-medium">No breaks recorded today</p>
          <p className="text-xs text-muted-foreground">
            A stretch of {n} minutes or more without keyboard or mouse activity shows up here, and so does any time you clocked out and back in.
          </p>
        </div>
      )}
      {open && (
        <div className="mt-2 flex items-center gap-2 rounded-xl bg-amber-50 p-2 text-xs text-amber-800">
          <PulseDot className="h-2 w-2 bg-amber-500" />
          <span className="flex-1">On a break since {breakTime(new Date(open.startedAt).getTime())}</span>
          <span>in progress</span>
        </div>
      )}
      <ul className="mt-2 flex flex-col gap-2">
        {rows.map((row) => {
          const Icon = row.kind === 'gap' ? LogOut : Coffee;
          const unfinished = row.kind === 'idle' && row.toMs === null;
          const [verdictText, verdictTone] = VERDICTS[row.verdict] ?? ['Inactive time', 'bg-muted text-muted-foreground'];
          const claimable = row.canAsk && (row.kind === 'idle' || canClaimGaps) && formKey !== row.key;
          return (
            <li key={row.key} className="rounded-xl border border-border p-2.5" data-testid="break-row">
              <div className="flex items-start gap-2">
                <Icon className="mt-0.5 h-4 w-4 text-muted-foreground" aria-hidden />
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    <span className="text-sm font-semibold">{unfinished ? 'Unfinished' : formatHm(row.seconds)}</span>
                    <span className="text-xs text-muted-foreground">
                      {breakTime(row.fromMs)} → {breakTime(row.toMs)}
                    </span>
                  </div>
                  <p className="text-xs text-muted-foreground">{describe(row)}</p>
                  {unfinished && <p className="mt-1 text-[11px] text-amber-700">This break was never closed, so there is no duration to claim. Correct the day in the web app instead.</p>}
                  {row.reason && (
                    <p className="mt-1 text-[11px]">
                      <span className="font-medium">Reason:</span> {row.reason}
                    </p>
                  )}
                </div>
                <span className={mergeClasses('rounded-full px-2 py-0.5 text-[10px] font-medium', verdictTone)}>{verdictText}</span>
              </div>
              {claimable && (
                <button type="button" onClick={() => setFormKey(row.key)} className="mt-2 text-xs font-semibold text-primary">
                  Regularise this break
                </button>
              )}
              {formKey === row.key && (
                <ClaimForm
                  row={row}
                  day={day}
                  onCancel={() => setFormKey(null)}
                  onDone={() => {
                    setFormKey(null);
                    void reload();
                  }}
                />
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
