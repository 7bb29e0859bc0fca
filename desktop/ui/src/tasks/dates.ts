// Dates of the task detail sheet.

/** "Mar 9, 2025"; empty for none or an unreadable date. A bare YYYY-MM-DD is that calendar day. */
export function formatDate(text: string | null | undefined): string {
  if (!text) return '';
  const bare = /^\d{4}-\d{2}-\d{2}$/.test(text);
  const d = new Date(bare ? `${text}T00:00:00` : text);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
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
