import { localDateKey } from '../lib/format';
import type { PeriodRow } from '../home/breakSummary';

export type Verdict = 'active' | 'pending' | 'rejected' | 'inactive';

export interface Gap {
  start: string;
  end: string;
  seconds?: number | null;
}

export interface CorrectionRequest {
  request_type?: string;
  date?: string;
  break_periods?: unknown;
  status?: string;
  reason?: string | null;
}

export interface Claim {
  status: string;
  reason: string | null;
}

export interface BreakRow {
  key: string;
  kind: 'idle' | 'gap';
  fromMs: number;
  toMs: number | null;
  seconds: number;
  verdict: Verdict;
  reason: string | null;
  canAsk: boolean;
  period?: PeriodRow;
  gap?: Gap;
  alsoPunchedOut?: boolean;
}

const RANK: Record<Verdict, number> = { active: 3, pending: 2, rejected: 1, inactive: 0 };
const MATCH_RATIO = 0.6;

export function claimVerdict(claim: Claim | undefined): Verdict {
  switch (claim?.status) {
    case 'approved':
      return 'active';
    case 'pending':
      return 'pending';
    case 'rejected':
      return 'rejected';
    default:
      return 'inactive';
  }
}

const openOrGranted = (claim: Claim | undefined) => claim?.status === 'pending' || claim?.status === 'approved';
const minuteOf = (ms: number) => Math.round(ms / 60_000);
const toMs = (t: unknown) => (typeof t === 'string' || typeof t === 'number' ? new Date(t).getTime() : NaN);
const asVerdict = (v: unknown): Verdict => (v === 'active' || v === 'pending' || v === 'rejected' ? v : 'inactive');

function periodsOf(value: unknown): { start?: unknown }[] {
  if (typeof value === 'string') {
    try {
      return periodsOf(JSON.parse(value));
    } catch {
      return [];
    }
  }
  return Array.isArray(value) ? value : [];
}

/** Break claims of `today`, keyed by the start minute of each claimed period; the first request wins. */
export function breakClaimsByStart(requests: CorrectionRequest[], today: string): Map<number, Claim> {
  const claims = new Map<number, Claim>();
  for (const r of requests) {
    if (r?.request_type !== 'break' || !r.date) continue;
    const day = /^\d{4}-\d{2}-\d{2}$/.test(r.date) ? r.date : localDateKey(new Date(r.date));
    if (day !== today) continue;
    for (const entry of periodsOf(r.break_periods)) {
      const at = toMs(entry?.start);
      if (!Number.isFinite(at)) continue;
      const key = minuteOf(at);
      if (!claims.has(key)) claims.set(key, { status: String(r.status ?? ''), reason: r.reason ?? null });
    }
  }
  return claims;
}

interface GapSlot {
  gap: Gap;
  from: number;
  to: number;
  claim: Claim | undefined;
  used: boolean;
}

/** Today's break rows: inactivity periods (merged with the clock-out gap they match) and the other gaps, newest first. */
export function buildBreakRows(periods: PeriodRow[], gaps: Gap[], claims: Map<number, Claim>): BreakRow[] {
  const slots: GapSlot[] = gaps.map((gap) => {
    const from = toMs(gap.start);
    return { gap, from, to: toMs(gap.end), claim: Number.isFinite(from) ? claims.get(minuteOf(from)) : undefined, used: false };
  });
  const rows: BreakRow[] = [];
  for (const p of periods) {
    const start = toMs(p.started_at);
    if (!Number.isFinite(start)) continue;
    let end = toMs(p.ended_at);
    if (!p.ended_at && Number(p.duration_seconds) > 0) end = start + Number(p.duration_seconds) * 1000;
    let match: GapSlot | undefined;
    if (Number.isFinite(end) && end > start) {
      let best = 0;
      for (const s of slots) {
        if (s.used || !Number.isFinite(s.from) || !Number.isFinite(s.to) || s.to <= s.from) continue;
        const overlap = Math.min(end, s.to) - Math.max(start, s.from);
        if (overlap <= 0) continue;
        const ratio = overlap / Math.max(end - start, s.to - s.from);
        if (ratio >= MATCH_RATIO && ratio >= best) {
          best = ratio;
          match = s;
        }
      }
      if (match) match.used = true;
    }
    const own = asVerdict(p.final_status);
    const gapVerdict = match ? claimVerdict(match.claim) : 'inactive';
    const hasEnd = !!p.ended_at && Number.isFinite(toMs(p.ended_at));
    rows.push({
      key: `idle:${p.id}`,
      kind: 'idle',
      fromMs: start,
      toMs: hasEnd ? toMs(p.ended_at) : null,
      seconds: Number(p.duration_seconds) || 0,
      verdict: match && RANK[gapVerdict] > RANK[own] ? gapVerdict : own,
      reason: p.request_reason || match?.claim?.reason || null,
      canAsk: hasEnd && (!p.final_status || p.final_status === 'inactive') && !p.request_status && !openOrGranted(match?.claim),
      period: p,
      alsoPunchedOut: !!match,
    });
  }
  for (const s of slots) {
    if (s.used || !Number.isFinite(s.from) || !Number.isFinite(s.to)) continue;
    rows.push({
      key: `gap:${s.gap.start}`,
      kind: 'gap',
      fromMs: s.from,
      toMs: s.to,
      seconds: Number(s.gap.seconds) || 0,
      verdict: claimVerdict(s.claim),
      reason: s.claim?.reason ?? null,
      canAsk: !openOrGranted(s.claim),
      gap: s.gap,
    });
  }
  return rows.sort((a, b) => b.fromMs - a.fromMs);
}
