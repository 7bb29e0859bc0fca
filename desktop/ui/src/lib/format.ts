// Formatting of durations, hour counts, instants and local dates, shared by every screen.

export interface ShiftTimes {
  start_time?: string | null;
  end_time?: string | null;
  break_minutes?: number | null;
  is_off?: boolean | null;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** [hours, minutes] of a time of day or a date-time text; [NaN, NaN] when unreadable. */
export function parseTimeOfDay(text: string | null | undefined, utc: boolean): [number, number] {
  if (!text) return [NaN, NaN];
  if (text.includes('T')) {
    const d = new Date(text);
    if (Number.isNaN(d.getTime())) return [NaN, NaN];
    return utc ? [d.getUTCHours(), d.getUTCMinutes()] : [d.getHours(), d.getMinutes()];
  }
  const head = text.slice(0, 5);
  const colon = head.indexOf(':');
  if (colon < 0) return [Number(head), 0];
  const minutes = head.slice(colon + 1);
  return [Number(head.slice(0, colon)), minutes === '' ? 0 : Number(minutes)];
}

function readable(parts: [number, number]): boolean {
  return Number.isFinite(parts[0]) && Number.isFinite(parts[1]);
}

export function formatShiftRange(shift: ShiftTimes | null | undefined): string {
  if (!shift) return '—';
  if (shift.is_off) return 'Day off';
  const start = parseTimeOfDay(shift.start_time, true);
  const end = parseTimeOfDay(shift.end_time, true);
  if (!readable(start) || !readable(end)) return '—';
  const show = ([h, m]: [number, number]) => `${h % 12 === 0 ? 12 : h % 12}:${pad2(m)}`;
  return `${show(start)}-${show(end)}`;
}

export function shiftHours(shift: ShiftTimes | null | undefined, fallback = 8): number {
  if (!shift) return fallback;
  const start = parseTimeOfDay(shift.start_time, true);
  const end = parseTimeOfDay(shift.end_time, true);
  if (!readable(start) || !readable(end)) return fallback;
  let minutes = end[0] * 60 + end[1] - (start[0] * 60 + start[1]);
  if (minutes < 0) minutes += 1440;
  minutes -= Number(shift.break_minutes) || 0;
  return minutes > 0 ? minutes / 60 : fallback;
}

export function formatHm(seconds: number): string {
  const s = Math.round(Math.max(0, seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}h ${pad2(m)}m` : `${m}m`;
}

export function formatHours(hours: number): string {
  return formatHm(hours * 3600);
}

export function formatHms(seconds: number): string {
  const s = Math.floor(Math.max(0, seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${pad2(h)}:${pad2(m)}:${pad2(s % 60)}`;
}

export function formatMinutes(minutes: number): string {
  return formatHm(Math.round(Math.max(0, minutes || 0)) * 60);
}

export function formatDuration(seconds: number): string {
  const s = Math.round(Math.max(0, seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}h ${pad2(m)}m`;
  if (m > 0) return `${m}m ${pad2(s % 60)}s`;
  return `${s}s`;
}

const clockFormat = { hour: '2-digit', minute: '2-digit', hour12: true } as const;

export function formatClockTime(date: Date): string {
  return date.toLocaleTimeString('en-US', clockFormat);
}

export function formatTimeText(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '—';
  return d.toLocaleTimeString('en-US', clockFormat);
}

export function localDateKey(date: Date = new Date()): string {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

export function greetingFor(date: Date = new Date()): string {
  const h = date.getHours();
  if (h < 12) return 'Good morning';
  if (h < 17) return 'Good afternoon';
  return 'Good evening';
}
