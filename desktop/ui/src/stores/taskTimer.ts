import { create } from 'zustand';
import apiClient from '../api/client';
import { pushActiveTask, realTaskId } from './idle';
import { errorBodyOf, errorStatus, type TaskRecord } from '../tasks/rules';

// The employee's task lists, the one running task timer and the active employees. The native
// side always holds the running task's key, so its own idle clock-out can stop the timer.

export interface Employee {
  id: string | number;
  first_name?: string | null;
  last_name?: string | null;
  employee_code?: string | null;
  [field: string]: unknown;
}

export interface TaskTimerState {
  activeTaskId: string | null;
  activeTimerStart: number | null;
  myTasks: TaskRecord[];
  assignedTasks: TaskRecord[];
  employees: Employee[];
  loadingTasks: boolean;
  tasksError: string | null;
  fetchTasks(): Promise<void>;
  fetchEmployees(): Promise<void>;
  /** Re-reads the running timer from the service. */
  fetchActiveTimer(): Promise<void>;
  startTimer(key: string): Promise<void>;
  stopTimer(key: string, complete?: boolean): Promise<void>;
  completeTask(key: string): Promise<void>;
  reopenTask(key: string): Promise<void>;
  withdrawApproval(key: string): Promise<void>;
  resetTasks(): void;
}

const MAX_ELAPSED_MS = 86_400_000;

const LISTS = [
  { path: '/tasks?tab=my&limit=200', label: 'my tasks', tab: 'my', project: false },
  { path: '/tasks?tab=assigned&limit=200', label: 'assigned tasks', tab: 'assigned', project: false },
  { path: '/tasks/project-tasks?tab=my&limit=200', label: 'my project tasks', tab: 'my', project: true },
  { path: '/tasks/project-tasks?tab=assigned&limit=200', label: 'assigned project tasks', tab: 'assigned', project: true },
] as const;

let activeTimerRead = false;

/** Tests begin each case as a fresh page load. */
export function resetTaskTimerModuleState(): void {
  activeTimerRead = false;
}

function rowsOf(data: unknown): TaskRecord[] {
  const rows = (data as { data?: unknown } | null)?.data;
  return Array.isArray(rows) ? (rows as TaskRecord[]) : [];
}

function mergeTab(personal: TaskRecord[], project: TaskRecord[]): TaskRecord[] {
  const ids = new Set(personal.map((t) => String(t.id)));
  return [...personal, ...project.filter((t) => !ids.has(String(t.id)))];
}

function serverNow(dateHeader: unknown): number {
  const parsed = typeof dateHeader === 'string' ? Date.parse(dateHeader) : NaN;
  return Number.isNaN(parsed) ? Date.now() : parsed;
}

export const useTaskTimerStore = create<TaskTimerState>((set, get) => ({
  activeTaskId: null,
  activeTimerStart: null,
  myTasks: [],
  assignedTasks: [],
  employees: [],
  loadingTasks: false,
  tasksError: null,

  async fetchTasks() {
    set({ loadingTasks: true });
    try {
      const results = await Promise.all(
        LISTS.map(async (list) => {
          try {
            const reply = await apiClient.get(list.path);
            const rows = rowsOf(reply.data);
            return { rows: list.project ? rows.map((t) => ({ ...t, is_project_task: true })) : rows, failure: null };
          } catch (err) {
            const status = errorStatus(err);
            console.warn('[Tasks] fetch failed:', list.path, status, errorBodyOf(err));
            return { rows: [], failure: status !== undefined ? `${list.label} (${status})` : list.label };
          }
        }),
      );
      const failed = results.flatMap((r) => (r.failure ? [r.failure] : []));
      set({
        myTasks: mergeTab(results[0].rows, results[2].rows),
        assignedTasks: mergeTab(results[1].rows, results[3].rows),
        tasksError: failed.length > 0 ? `Couldn't load ${failed.join(' and ')}. Some tasks may be missing.` : null,
        loadingTasks: false,
      });
    } catch {
      set({ loadingTasks: false, tasksError: 'Could not load tasks. Check your connection and retry.' });
    }
  },

  async fetchEmployees() {
    try {
      const reply = await apiClient.get('/employees?limit=200&status=active');
      const data = (reply.data as { data?: unknown } | null)?.data;
      const rows = (data as { employees?: unknown } | null)?.employees ?? data;
      set({ employees: Array.isArray(rows) ? (rows as Employee[]) : [] });
    } catch {
      /* the assignment lists keep what they had */
    }
  },

  async fetchActiveTimer() {
    if (activeTimerRead) return;
    activeTimerRead = true;
    try {
      const reply = await apiClient.get('/tasks/me/active-timer');
      const timer = (reply.data as { data?: unknown } | null)?.data as
        | { task_id?: unknown; started_at?: unknown; is_project_task?: unknown }
        | null
        | undefined;
      if (timer && timer.task_id !== undefined && timer.task_id !== null) {
        const id = String(timer.task_id);
        const started = Date.parse(String(timer.started_at));
        const now = serverNow(reply.headers?.date ?? reply.headers?.Date);
        const elapsed = Number.isNaN(started) ? 0 : Math.min(MAX_ELAPSED_MS, Math.max(0, now - started));
        const { myTasks, assignedTasks, activeTaskId, activeTimerStart } = get();
        const isProject =
          typeof timer.is_project_task === 'boolean'
            ? timer.is_project_task
            : [...myTasks, ...assignedTasks].some((t) => t.is_project_task && String(t.id) === id);
        const key = isProject ? `project:${id}` : id;
        if (key !== activeTaskId || activeTimerStart === null) {
          set({ activeTaskId: key, activeTimerStart: Date.now() - elapsed });
        }
        await pushActiveTask(key);
      } else {
        set({ activeTaskId: null, activeTimerStart: null });
        await pushActiveTask(null);
      }
    } catch {
      /* the store keeps what it had */
    } finally {
      activeTimerRead = false;
    }
  },

  async startTimer(key) {
    const running = get().activeTaskId;
    if (running) await get().stopTimer(running);
    try {
      await apiClient.post(`/tasks/${realTaskId(key)}/time-entries/start`);
    } catch (err) {
      console.error('[Timer] start failed:', key, errorStatus(err), errorBodyOf(err));
      throw err;
    }
    set({ activeTaskId: key, activeTimerStart: Date.now() });
    await pushActiveTask(key);
  },

  async stopTimer(key, complete = false) {
    const id = realTaskId(key);
    try {
      await apiClient.post(`/tasks/${id}/time-entries/stop`);
    } catch (err) {
      console.error('[Timer] stop failed:', key, errorStatus(err), errorBodyOf(err));
      throw err;
    }
    // The timer has stopped on the server whatever the completion does: the store says so
    // before a refused completion reaches the caller.
    let refusal: unknown = null;
    if (complete) {
      try {
        await apiClient.patch(`/tasks/${id}`, { status: 'done' });
      } catch (err) {
        refusal = err;
      }
    }
    set({ activeTaskId: null, activeTimerStart: null });
    await pushActiveTask(null);
    // A completion waits for the lists, so its caller sees where the task went (done or approval).
    if (complete) await get().fetchTasks();
    else void get().fetchTasks();
    if (refusal !== null) throw refusal;
  },

  async completeTask(key) {
    if (key === get().activeTaskId) {
      await get().stopTimer(key, true);
      return;
    }
    await apiClient.patch(`/tasks/${realTaskId(key)}`, { status: 'done' });
    await get().fetchTasks();
  },

  async reopenTask(key) {
    await apiClient.patch(`/tasks/${realTaskId(key)}`, { status: 'in_progress' });
    await get().fetchTasks();
  },

  async withdrawApproval(key) {
    await apiClient.post(`/tasks/${realTaskId(key)}/approval/withdraw`);
    await get().fetchTasks();
  },

  resetTasks: () =>
    set({ activeTaskId: null, activeTimerStart: null, myTasks: [], assignedTasks: [], employees: [], loadingTasks: false }),
}));
