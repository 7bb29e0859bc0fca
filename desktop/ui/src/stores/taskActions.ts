import { useTaskTimerStore } from './taskTimer';

// The task store's actions that the layout and the home screen call; the tasks tab supplies
// them, and until it does a missing one is a no-op.
type TaskAction = (...args: never[]) => Promise<unknown> | unknown;

function action<A extends unknown[]>(name: string): (...args: A) => Promise<void> {
  return async (...args: A) => {
    const fn = (useTaskTimerStore.getState() as unknown as Record<string, TaskAction | undefined>)[name];
    if (typeof fn === 'function') await (fn as unknown as (...a: A) => unknown)(...args);
  };
}

export const fetchTasks = action<[]>('fetchTasks');
export const fetchEmployees = action<[]>('fetchEmployees');
export const stopTimer = action<[string, boolean?]>('stopTimer');
/** Stops whatever runs once the presses before it have ended (a start in flight included). */
export const stopRunningTimer = action<[]>('stopRunningTimer');
/** Stops at once every timer that may run on the service, whatever presses are under way. */
export const stopTimerOnService = action<[]>('stopTimerOnService');

export interface TaskLike {
  id?: string | number;
  title?: string;
  my_tracked_minutes?: number | null;
  total_tracked_minutes?: number | null;
}
