import { failedReply } from '../api/replies';
import type { TaskRecord } from '../lib/taskRecord';
import { ownEntry } from '../lib/lookup';

// The rules every task screen shares: keys, buckets, labels, error texts, search, due groups.

export type TaskBucket = 'active' | 'review' | 'done';
export type DueGroup = 'overdue' | 'today' | 'upcoming' | 'no_date';

const PROJECT_PREFIX = 'project:';

export function taskKey(task: Pick<TaskRecord, 'id' | 'is_project_task'>): string {
  return task.is_project_task ? `${PROJECT_PREFIX}${task.id}` : String(task.id);
}

export function isProjectKey(key: string): boolean {
  return key.startsWith(PROJECT_PREFIX);
}

export function isTaskDone(task: TaskRecord): boolean {
  return task.is_project_task ? task.is_done_column === true : task.status === 'done';
}

export function isAwaitingApproval(task: TaskRecord): boolean {
  return !task.is_project_task && task.status === 'in_review';
}

export function taskBucket(task: TaskRecord): TaskBucket {
  if (isTaskDone(task)) return 'done';
  if (isAwaitingApproval(task)) return 'review';
  return 'active';
}

const STATUS_LABELS: Readonly<Record<string, string>> = {
  todo: 'To do',
  in_progress: 'In progress',
  in_review: 'Pending approval',
  done: 'Done',
};

export function statusLabel(status: string | null | undefined): string {
  if (!status) return 'To do';
  return ownEntry(STATUS_LABELS, status) ?? status.replace(/_/g, ' ');
}

export function taskStatusLabel(task: TaskRecord): string {
  if (task.is_project_task && task.column_name) return task.column_name;
  return statusLabel(task.status);
}

export function isPermissionDenied(error: unknown): boolean {
  const body = failedReply(error)?.body;
  if (!body) return false;
  if (body.code === 'PERMISSION_DENIED' || body.errorCode === 'PERMISSION_DENIED') return true;
  return typeof body.message === 'string' && /you do not have permission|permission denied/i.test(body.message);
}

/** What a refused task action shows when the task is gone; it promises a fresh read of the list. */
export const TASK_GONE_TEXT = 'That task no longer exists. Refreshing the list.';

/** The text to show for a refused task action; null means show nothing and refresh instead. */
export function taskErrorText(error: unknown, fallback: string): string | null {
  if (isPermissionDenied(error)) return null;
  const reply = failedReply(error);
  for (const field of [reply?.body?.message, reply?.body?.error]) {
    if (typeof field === 'string' && field.trim() !== '') return field.trim();
  }
  if (reply?.status === 404) return TASK_GONE_TEXT;
  if (reply) return fallback;
  return 'No connection to the server. Check your network and try again.';
}

const MAX_SEARCH_WORDS = 6;

export function matchesSearch(query: string, ...fields: (string | null | undefined)[]): boolean {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean).slice(0, MAX_SEARCH_WORDS);
  if (words.length === 0) return true;
  const text = fields.filter((f): f is string => typeof f === 'string' && f !== '').join(' ').toLowerCase();
  return words.every((w) => text.includes(w));
}

export function dueGroup(dueDate: string | null | undefined, now: Date = new Date()): DueGroup {
  if (!dueDate) return 'no_date';
  const due = dueDate.slice(0, 10);
  const today = now.toISOString().slice(0, 10);
  if (due < today) return 'overdue';
  if (due === today) return 'today';
  return 'upcoming';
}

export function initials(first?: string | null, last?: string | null): string {
  const a = (first ?? '').trim().charAt(0);
  const b = (last ?? '').trim().charAt(0);
  return (a + b).toUpperCase() || '?';
}

export function displayName(first?: string | null, last?: string | null): string {
  return `${first ?? ''} ${last ?? ''}`.trim();
}
