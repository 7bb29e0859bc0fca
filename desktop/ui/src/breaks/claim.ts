import type { BreakReason } from '../stores/inactivity';
import type { BreakRow } from './rows';

export const OTHER = 'other';

export interface ClaimInput {
  reasons: BreakReason[];
  code: string;
  comment: string;
}

export const commentRequired = ({ reasons, code }: Pick<ClaimInput, 'reasons' | 'code'>) => reasons.length === 0 || code === OTHER;

/** Why the claim cannot be sent yet, or null. */
export function claimError(input: ClaimInput): string | null {
  if (input.reasons.length > 0 && !input.code) return 'Pick a reason so your approver knows what you were doing.';
  if (commentRequired(input) && !input.comment.trim()) return 'Describe what you were doing so your approver knows.';
  return null;
}

export interface ClaimRequest {
  path: string;
  body: Record<string, unknown>;
}

/** The request that asks the approver to count this break, of the given day, as active time. */
export function claimRequest(row: BreakRow, input: ClaimInput, day: string): ClaimRequest {
  const comment = input.comment.trim();
  if (row.kind === 'gap' && row.gap) {
    const label = input.reasons.find((r) => r.code === input.code)?.label ?? input.code;
    const reason = commentRequired(input) ? comment : comment ? `${label} — ${comment}` : label;
    return {
      path: '/regularization/request',
      body: { date: day, requestType: 'break', breakPeriods: [{ start: row.gap.start, end: row.gap.end }], reason },
    };
  }
  const periodId = row.period?.id;
  if (input.reasons.length === 0) return { path: '/desktop-inactivity/me/requests', body: { periodId, reason: comment } };
  return {
    path: '/desktop-inactivity/me/requests',
    body: comment ? { periodId, reasonCode: input.code, comment } : { periodId, reasonCode: input.code },
  };
}
