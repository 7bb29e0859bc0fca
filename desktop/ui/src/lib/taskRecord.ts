// A task as the service sends it, read by the task store and every task screen.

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
