import { formatHm } from '../lib/format';
import type { BreakFigures } from './breakSummary';

/** The tooltip lines of the break chip, each only when its figure is above 0. */
export function breakTooltip(b: BreakFigures): string {
  const lines: string[] = [];
  if (b.totalSec > 0) lines.push(`Break taken today: ${formatHm(b.totalSec)}`);
  if (b.onBreak && b.openSec > 0) lines.push(`On a break now (${formatHm(b.openSec)})`);
  if (b.approvedSec > 0) lines.push(`${formatHm(b.approvedSec)} approved as worked time`);
  if (b.pendingSec > 0) lines.push(`${formatHm(b.pendingSec)} waiting on approval`);
  if (b.unpaidSec > 0) lines.push(`${formatHm(b.unpaidSec)} not counted as work`);
  return lines.join('\n');
}

/** Whether a break chip shows at all. */
export const showsBreak = (b: BreakFigures & { loaded: boolean }) => b.loaded && (b.totalSec > 0 || b.onBreak);
