import { useCallback, useEffect, useRef, useState } from 'react';
import apiClient from '../api/client';
import { useInactivityStore } from '../stores/inactivity';
import { localDateKey } from '../lib/format';
import { useSecondTicker } from '../lib/ticker';
import { replyList } from '../api/replies';

export interface PeriodRow {
  id?: string | number | null;
  started_at?: string | null;
  ended_at?: string | null;
  duration_seconds?: number | null;
  final_status?: string | null;
  request_reason?: string | null;
  request_status?: string | null;
}

export interface BreakFigures {
  totalSec: number;
  finalisedSec: number;
  openSec: number;
  approvedSec: number;
  pendingSec: number;
  unpaidSec: number;
  onBreak: boolean;
}

const ms = (t: string | null | undefined) => (t ? new Date(t).getTime() : NaN);

/** Seconds of a closed period: its duration when given, else its span. */
export function periodSeconds(row: PeriodRow): number {
  const d = Number(row.duration_seconds);
  if (d > 0) return d;
  const span = (ms(row.ended_at) - ms(row.started_at)) / 1000;
  return Number.isFinite(span) ? Math.max(0, Math.floor(span)) : 0;
}

/** Sums today's break rows (each once); an open server row, else the local open period, counts up to now. */
export function summariseBreaks(rows: PeriodRow[], localOpenStart: string | null, now: number): BreakFigures {
  const seen = new Set<string>();
  const f: BreakFigures = { totalSec: 0, finalisedSec: 0, openSec: 0, approvedSec: 0, pendingSec: 0, unpaidSec: 0, onBreak: false };
  let openStart = NaN;
  for (const row of rows) {
    const key = String(row.id ?? row.started_at);
    if (seen.has(key)) continue;
    seen.add(key);
    if (!row.ended_at) {
      const s = ms(row.started_at);
      if (Number.isFinite(s) && !(s >= openStart)) openStart = s;
      continue;
    }
    const sec = periodSeconds(row);
    f.finalisedSec += sec;
    if (row.final_status === 'active') f.approvedSec += sec;
    else if (row.final_status === 'pending') f.pendingSec += sec;
    else f.unpaidSec += sec;
  }
  if (!Number.isFinite(openStart) && localOpenStart) openStart = ms(localOpenStart);
  if (Number.isFinite(openStart)) {
    f.onBreak = true;
    f.openSec = Math.max(0, Math.floor((now - openStart) / 1000));
  }
  f.totalSec = f.finalisedSec + f.openSec;
  return f;
}

export interface BreakSummary extends BreakFigures {
  loading: boolean;
  loaded: boolean;
  error: string | null;
  refresh(): void;
}

export const BREAK_READ_MS = 60_000;
const EMPTY = summariseBreaks([], null, 0);

export function useBreakSummary(enabled = true): BreakSummary {
  const policyOn = useInactivityStore((s) => s.policy.enabled);
  const open = useInactivityStore((s) => s.open);
  const active = enabled && policyOn;
  const [rows, setRows] = useState<PeriodRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [readAt, setReadAt] = useState(() => Date.now());
  const reading = useRef(false);

  const refresh = useCallback(() => {
    if (reading.current) return;
    reading.current = true;
    setLoading(true);
    const today = localDateKey();
    apiClient
      .get(`/desktop-inactivity/me/periods?from=${today}&to=${today}`)
      .then((reply) => {
        setRows(replyList<PeriodRow>(reply));
        setError(null);
        setLoaded(true);
      })
      .catch(() => setError('Break time is unavailable right now.'))
      .finally(() => {
        reading.current = false;
        setLoading(false);
        setReadAt(Date.now());
      });
  }, []);

  useEffect(() => {
    if (!active) return;
    refresh();
    const t = setInterval(refresh, BREAK_READ_MS);
    return () => clearInterval(t);
  }, [active, open, refresh]);

  const onBreak = active && summariseBreaks(rows, open?.startedAt ?? null, readAt).onBreak;
  const tick = useSecondTicker(onBreak);
  const figures = active ? summariseBreaks(rows, open?.startedAt ?? null, Math.max(readAt, tick)) : EMPTY;

  if (!active) return { ...EMPTY, loading: false, loaded: false, error: null, refresh };
  return { ...figures, loading, loaded, error, refresh };
}
