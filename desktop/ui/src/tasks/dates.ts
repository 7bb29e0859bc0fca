// Dates of the task detail sheet.

/** The date a text names; a bare YYYY-MM-DD is that calendar day (local midnight), not UTC's. */
export function calendarDate(text: string): Date | null {
  const bare = /^\d{4}-\d{2}-\d{2}$/.test(text);
  const d = new Date(bare ? `${text}T00:00:00` : text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "Mar 9, 2025"; empty for none or an unreadable date. */
export function formatDate(text: string | null | undefined): string {
  const d = text ? calendarDate(text) : null;
  return d ? d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' }) : '';
}

export function relativeTime(text: string | null | undefined, now: number = Date.now()): string {
  if (!text) return '';
  const at = Date.parse(text);
  if (Number.isNaN(at)) return '';
  const s = Math.floor((now - at) / 1000);
  if (s < 60) return 'just now';
  if (s < 3_600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3_600)}h ago`;
  if (s < 604_800) return `${Math.floor(s / 86_400)}d ago`;
  return formatDate(text);
}
