import { create } from 'zustand';
import apiClient from '../api/client';
import { pushActiveTask, realTaskId } from './idle';
import { isCurrentSession, sessionMark } from '../lib/sessionMark';
import { errorBodyOf, errorStatus } from '../api/replies';
import type { TaskRecord } from '../lib/taskRecord';

// The employee's task lists, the one running task timer and the active employees. The native
// side always holds the running task's key, so its own idle clock-out can stop the timer.
//
// This store is the one owner of the timer: every start and stop, whoever presses it (a card,
// the sheet, the mini bar, a controller), runs after the ones pressed before it and acts on the
// state they left, so the last press wins and one timer runs. A re-read of the running timer
// that overlaps any of them is dropped, and whenever the store is emptied the native side is
// told that no task runs.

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
  /**
   * Stops whatever runs when its turn comes, a task whose Start went unanswered included; the key
   * this stop stopped, or null.
   */
  stopRunningTimer(): Promise<string | null>;
  /**
   * For a way out (sign-out, Clock Out & Close): stops at once every timer that may run on the
   * service, whatever presses are under way or queued; those presses change nothing afterwards.
   */
  stopTimerOnService(): Promise<void>;
  /** The service runs no timer any more (the native side stopped it): forget it here. */
  clearActiveTimer(): void;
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

// The timer actions in the order they were pressed, how many are pressed and not yet ended, and
// a counter that moves at every press, every end and every emptying of the store: a re-read that
// saw it move, or that lands while an action is pending, is dropped.
let timerQueue: Promise<unknown> = Promise.resolve();
let timerActionsPending = 0;
let timerEpoch = 0;
// Moved by each way out: presses made before it do nothing more once it has stopped the timer.
let leaveEpoch = 0;
// Tasks whose Start was sent and not answered (in flight, or its reply lost in transit): the
// service may run their timer although the store shows none.
const unansweredStarts = new Set<string>();

/** Tests begin each case as a fresh page load. */
export function resetTaskTimerModuleState(): void {
  activeTimerRead = false;
  timerQueue = Promise.resolve();
  timerActionsPending = 0;
  timerEpoch = 0;
  leaveEpoch = 0;
  unansweredStarts.clear();
}

/**
 * Runs `work` once every timer action pressed before it has ended. `current` says whether the
 * session it was pressed in is still signed in; work of an ended session changes nothing.
 */
function inOrder<T>(work: (current: () => boolean) => Promise<T>, ended: T): Promise<T> {
  const mark = sessionMark();
  const leave = leaveEpoch;
  const current = () => isCurrentSession(mark) && leave === leaveEpoch;
  timerActionsPending += 1;
  timerEpoch += 1;
  const run = timerQueue
    .then(() => (current() ? work(current) : ended))
    .finally(() => {
      timerActionsPending -= 1;
      timerEpoch += 1;
    });
  timerQueue = run.catch(() => undefined);
  return run;
}

/** The service's answer to a stop when the timer does not run (any more). */
function noRunningTimer(err: unknown): boolean {
  const body = errorBodyOf(err) as { code?: unknown; error_code?: unknown; errorCode?: unknown } | undefined;
  return errorStatus(err) === 400 && [body?.code, body?.error_code, body?.errorCode].includes('NO_ACTIVE_TIMER');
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
    const mark = sessionMark();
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
      // The lists of an employee who has signed out are nobody's to show.
      if (!isCurrentSession(mark)) return;
      const failed = results.flatMap((r) => (r.failure ? [r.failure] : []));
      set({
        myTasks: mergeTab(results[0].rows, results[2].rows),
        assignedTasks: mergeTab(results[1].rows, results[3].rows),
        tasksError: failed.length > 0 ? `Couldn't load ${failed.join(' and ')}. Some tasks may be missing.` : null,
        loadingTasks: false,
      });
    } catch {
      if (!isCurrentSession(mark)) return;
      set({ loadingTasks: false, tasksError: 'Could not load tasks. Check your connection and retry.' });
    }
  },

  async fetchEmployees() {
    const mark = sessionMark();
    try {
      const reply = await apiClient.get('/employees?limit=200&status=active');
      if (!isCurrentSession(mark)) return;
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
    const epoch = timerEpoch;
    const mark = sessionMark();
    try {
      const reply = await apiClient.get('/tasks/me/active-timer');
      // A start or stop since the read went out (or still under way) knows better than its reply.
      if (epoch !== timerEpoch || timerActionsPending > 0 || !isCurrentSession(mark)) return;
      // The service has said what runs: a Start whose reply was lost is known now.
      unansweredStarts.clear();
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

  startTimer(key) {
    // What the employee saw when pressing: a start of a task that an earlier press has started
    // meanwhile is already done; a start of the task that was running restarts it.
    const sawRunning = get().activeTaskId === key;
    return inOrder(async (current) => {
      const running = get().activeTaskId;
      if (running === key && !sawRunning) return;
      if (running) await stopNow(running, false, current);
      if (!current()) return;
      unansweredStarts.add(key);
      try {
        await apiClient.post(`/tasks/${realTaskId(key)}/time-entries/start`);
      } catch (err) {
        // Refused, it did not start; lost on the way back, it may run on the service.
        if (errorStatus(err) !== undefined) unansweredStarts.delete(key);
        console.error('[Timer] start failed:', key, errorStatus(err), errorBodyOf(err));
        throw err;
      }
      unansweredStarts.delete(key);
      if (!current()) return;
      set({ activeTaskId: key, activeTimerStart: Date.now() });
      await pushActiveTask(key);
    }, undefined);
  },

  stopTimer(key, complete = false) {
    return inOrder(async (current) => {
      if (get().activeTaskId === key) {
        await stopNow(key, complete, current);
        return;
      }
      // An earlier press stopped it (or it never ran): only the completion is left to do.
      if (complete) await markDone(key, current);
    }, undefined);
  },

  stopRunningTimer() {
    return inOrder(async (current) => {
      const running = get().activeTaskId;
      const stopped = running && (await stopNow(running, false, current)) ? running : null;
      const unanswered = await stopUnansweredStarts();
      return stopped ?? unanswered;
    }, null);
  },

  async stopTimerOnService() {
    leaveEpoch += 1;
    timerEpoch += 1;
    const keys = [...new Set([get().activeTaskId, ...unansweredStarts].filter((k): k is string => !!k))];
    const answered = await Promise.all(keys.map((key) => stopOnService(key).then(() => true, () => false)));
    // A stop that could not reach the service leaves the task named to the native side, whose
    // own clock-out still stops it.
    if (keys.length === 0 || !answered.every(Boolean)) return;
    set({ activeTaskId: null, activeTimerStart: null });
    await pushActiveTask(null);
  },

  completeTask(key) {
    return get().stopTimer(key, true);
  },

  async reopenTask(key) {
    await apiClient.patch(`/tasks/${realTaskId(key)}`, { status: 'in_progress' });
    await get().fetchTasks();
  },

  async withdrawApproval(key) {
    await apiClient.post(`/tasks/${realTaskId(key)}/approval/withdraw`);
    await get().fetchTasks();
  },

  clearActiveTimer() {
    timerEpoch += 1;
    set({ activeTaskId: null, activeTimerStart: null });
    void pushActiveTask(null);
  },

  resetTasks() {
    timerEpoch += 1;
    unansweredStarts.clear();
    set({ activeTaskId: null, activeTimerStart: null, myTasks: [], assignedTasks: [], employees: [], loadingTasks: false });
    void pushActiveTask(null);
  },
}));

/**
 * Stops the timer of `key`, which the store shows running, and marks the task done when asked.
 * True when this stop stopped it; false when the service answered that no timer ran, which the
 * store then shows as well.
 */
async function stopNow(key: string, complete: boolean, current: () => boolean): Promise<boolean> {
  const stopped = await stopOnService(key);
  if (!current()) return stopped;
  // The timer has stopped on the server whatever the completion does: the store says so
  // before a refused completion reaches the caller.
  useTaskTimerStore.setState({ activeTaskId: null, activeTimerStart: null });
  await pushActiveTask(null);
  if (complete) await markDone(key, current);
  else void useTaskTimerStore.getState().fetchTasks();
  return stopped;
}

/**
 * Posts the stop of `key`'s timer. True when it stopped a timer; false when the service answered
 * that none ran. Either way the task's timer no longer runs there; another failure is thrown.
 */
async function stopOnService(key: string): Promise<boolean> {
  try {
    await apiClient.post(`/tasks/${realTaskId(key)}/time-entries/stop`);
    unansweredStarts.delete(key);
    return true;
  } catch (err) {
    if (!noRunningTimer(err)) {
      console.error('[Timer] stop failed:', key, errorStatus(err), errorBodyOf(err));
      throw err;
    }
    unansweredStarts.delete(key);
    return false;
  }
}

/** Stops the tasks whose Start went unanswered; the first key whose timer this stopped, or null. */
async function stopUnansweredStarts(): Promise<string | null> {
  let first: string | null = null;
  for (const key of [...unansweredStarts]) {
    if (await stopOnService(key)) first ??= key;
  }
  return first;
}

/** Marks the task done; the lists are read again either way before a refusal reaches the caller. */
async function markDone(key: string, current: () => boolean): Promise<void> {
  let refusal: unknown = null;
  try {
    await apiClient.patch(`/tasks/${realTaskId(key)}`, { status: 'done' });
  } catch (err) {
    refusal = err;
  }
  // A completion waits for the lists, so its caller sees where the task went (done or approval).
  if (current()) await useTaskTimerStore.getState().fetchTasks();
  if (refusal !== null) throw refusal;
}
