import { AxiosError } from 'axios';
import { ownEntry } from '../lib/lookup';

// The rules every task screen shares: keys, buckets, labels, error texts, search, due groups.

export interface TaskRecord {
  id: string | number;
  title?: string;
  description?: string | null;
  status?: string | null;
  priority?: string | null;
  due_date?: string | null;
  start_date?: string | null;
  project_id?: string | number | null;
  project_name?: string | null;
  milestone_name?: string | null;
  assigned_first_name?: string | null;
  assigned_last_name?: string | null;
  my_tracked_minutes?: number | null;
  total_tracked_minutes?: number | null;
  column_name?: string | null;
  is_done_column?: boolean | null;
  is_project_task?: boolean;
  [field: string]: unknown;
}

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

interface ErrorBody {
  code?: unknown;
  errorCode?: unknown;
  message?: unknown;
  error?: unknown;
}

function replyOf(error: unknown): { status?: number; body: ErrorBody | null } | null {
  if (error instanceof AxiosError || (error && typeof error === 'object' && 'response' in error)) {
    const response = (error as AxiosError).response;
    if (!response) return null;
    const data = response.data;
    return { status: response.status, body: data && typeof data === 'object' ? (data as ErrorBody) : null };
  }
  return null;
}

export function isPermissionDenied(error: unknown): boolean {
  const body = replyOf(error)?.body;
  if (!body) return false;
  if (body.code === 'PERMISSION_DENIED' || body.errorCode === 'PERMISSION_DENIED') return true;
  return typeof body.message === 'string' && /you do not have permission|permission denied/i.test(body.message);
}

/** What a refused task action shows when the task is gone; it promises a fresh read of the list. */
export const TASK_GONE_TEXT = 'That task no longer exists. Refreshing the list.';

/** The text to show for a refused task action; null means show nothing and refresh instead. */
export function taskErrorText(error: unknown, fallback: string): string | null {
  if (isPermissionDenied(error)) return null;
  const reply = replyOf(error);
  for (const field of [reply?.body?.message, reply?.body?.error]) {
    if (typeof field === 'string' && field.trim() !== '') return field.trim();
  }
  if (reply?.status === 404) return TASK_GONE_TEXT;
  if (reply) return fallback;
  return 'No connection to the server. Check your network and try again.';
}

/** The reply status and body of a failed request, for the console. */
export function errorStatus(error: unknown): number | undefined {
  return replyOf(error)?.status;
}

export function errorBodyOf(error: unknown): unknown {
  return error instanceof AxiosError ? error.response?.data : undefined;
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
