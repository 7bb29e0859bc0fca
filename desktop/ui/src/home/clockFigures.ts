import { shiftHours, type ShiftTimes } from '../lib/format';

export interface ClockFigures {
  todayTotalSec: number;
  expectedSec: number;
  remainingSec: number;
  progress: number;
}

/** Today's worked, expected and remaining seconds, and the share of the day done. */
export function clockFigures(todayHours: number, liveSec: number, shift: ShiftTimes | null): ClockFigures {
  const expectedSec = shift?.is_off ? 0 : shiftHours(shift) * 3600;
  const todayTotalSec = (Number(todayHours) || 0) * 3600 + liveSec;
  return {
    todayTotalSec,
    expectedSec,
    remainingSec: Math.max(0, expectedSec - todayTotalSec),
    progress: expectedSec > 0 ? Math.min(todayTotalSec / expectedSec, 1) : 0,
  };
}

const ZONED = /(Z|[+-]\d{2}:?\d{2})$/;

/** A server time; a text without a zone is UTC. */
export function parseServerTime(text: string | null | undefined): Date {
  if (!text) return new Date(NaN);
  return new Date(ZONED.test(text) ? text : `${text.replace(' ', 'T')}Z`);
}
