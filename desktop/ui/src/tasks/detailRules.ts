import { formatDate } from './dates';

// What the task detail sheet derives from the task record.

export interface Dependency {
  id: string | number;
  depends_on_is_done?: boolean | null;
  depends_on_task_number?: number | string | null;
  depends_on_title?: string | null;
  depends_on_column_name?: string | null;
}

export interface TimeEntry {
  id: string | number;
  employee_id?: string | number | null;
  first_name?: string | null;
  last_name?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
  duration_minutes?: number | null;
  source?: string | null;
}

export interface ActivityRow {
  id: string | number;
  first_name?: string | null;
  action?: string | null;
  field?: string | null;
  old_value?: unknown;
  new_value?: unknown;
  created_at?: string | null;
}

export const DEPENDENCY_BLOCK = 'You cannot start this task because some dependent tasks are still pending.';
export const ASSIGNEE_BLOCK = 'Only the assignee can track time on this task.';

export function pendingDependencies(task: Record<string, unknown>): Dependency[] {
  if (!task.has_pending_dependencies || !Array.isArray(task.dependencies)) return [];
  return (task.dependencies as Dependency[]).filter((d) => d.depends_on_is_done === false);
}

const sameId = (a: unknown, b: unknown) => a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b);

/** Whose minutes count as the viewer's: the viewer's entries, or all of them without a viewer id. */
export function viewerMinutes(entries: TimeEntry[], viewer: unknown): number {
  const mine = viewer === undefined || viewer === null ? entries : entries.filter((e) => sameId(e.employee_id, viewer));
  return mine.reduce((sum, e) => sum + (e.duration_minutes ?? 0), 0);
}

export function totalMinutes(entries: TimeEntry[]): number {
  return entries.reduce((sum, e) => sum + (e.duration_minutes ?? 0), 0);
}

export function startBlock(task: Record<string, unknown>): string | null {
  const viewer = task.viewer_employee_id;
  const assignee = task.assignee_id ?? task.assigned_to;
  if (viewer !== undefined && viewer !== null && assignee !== undefined && assignee !== null && String(viewer) !== String(assignee)) {
    return ASSIGNEE_BLOCK;
  }
  return pendingDependencies(task).length > 0 ? DEPENDENCY_BLOCK : null;
}

export function canEdit(task: Record<string, unknown>, isProject: boolean): boolean {
  if (sameId(task.viewer_employee_id, task.created_by) || sameId(task.viewer_employee_id, task.reporter_id)) return true;
  return isProject && ['owner', 'admin', 'lead'].includes(String(task.viewer_project_role));
}

function shownValue(field: string, value: unknown): string | null {
  if (value === null || value === undefined || value === '') return null;
  if (field === 'due_date' || field === 'start_date') return formatDate(String(value));
  return String(value);
}

/** One activity row in words: the verb, the field and its values (old struck through). */
export type ActivityText =
  | { kind: 'created' }
  | { kind: 'set'; field: string; to: string }
  | { kind: 'cleared'; field: string; from: string }
  | { kind: 'changed'; field: string; from: string; to: string };

export function describeActivity(row: ActivityRow): ActivityText {
  if (row.action === 'created') return { kind: 'created' };
  const raw = row.field ?? '';
  const field = raw.replace(/_/g, ' ');
  const from = shownValue(raw, row.old_value);
  const to = shownValue(raw, row.new_value);
  if (from === null) return { kind: 'set', field, to: to ?? '' };
  if (to === null) return { kind: 'cleared', field, from };
  return { kind: 'changed', field, from, to };
}

export function attachmentHref(filePath: string, apiOrigin: string): string {
  return filePath.startsWith('http') ? filePath : apiOrigin + filePath;
}

/** The address a link row opens: only http and https, like attachments and descriptions; else none. */
export function linkHref(url: string | null | undefined): string | null {
  const u = (url ?? '').trim();
  return /^https?:\/\//i.test(u) ? u : null;
}
