import { useCallback, useEffect, useRef, useState } from 'react';
import apiClient from '../api/client';
import { localDateKey } from '../lib/format';
import { replyData, replyList } from '../api/replies';
import type { PeriodRow } from '../home/breakSummary';
import { breakClaimsByStart, buildBreakRows, type BreakRow, type CorrectionRequest, type Gap } from './rows';

const listOf = <T,>(path: string) => apiClient.get(path).then((r) => replyList<T>(r), () => [] as T[]);

export function useTodaysBreaks() {
  const [rows, setRows] = useState<BreakRow[]>([]);
  // The local date the rows were read for: a claim made after midnight belongs to that day.
  const [day, setDay] = useState(() => localDateKey());
  const [loading, setLoading] = useState(false);
  const [canClaimGaps, setCanClaimGaps] = useState(true);
  const running = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    apiClient
      .get('/regularization/my-settings')
      .then((r) => mounted.current && setCanClaimGaps(replyData<{ enabled?: unknown }>(r)?.enabled !== false))
      .catch(() => {});
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setLoading(true);
    const today = localDateKey();
    try {
      const [periods, gaps, requests] = await Promise.all([
        listOf<PeriodRow>(`/desktop-inactivity/me/periods?from=${today}&to=${today}`),
        listOf<Gap>(`/regularization/breaks?date=${today}`),
        listOf<CorrectionRequest>('/regularization/my-requests'),
      ]);
      if (mounted.current) {
        setRows(buildBreakRows(periods, gaps, breakClaimsByStart(requests, today)));
        setDay(today);
      }
    } finally {
      running.current = false;
      if (mounted.current) setLoading(false);
    }
  }, []);

  return { rows, day, loading, canClaimGaps, reload };
}
