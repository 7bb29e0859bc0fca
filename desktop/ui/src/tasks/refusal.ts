import { useTaskTimerStore } from '../stores/taskTimer';
import { TASK_GONE_TEXT, taskErrorText } from './rules';

/**
 * The text a task screen shows for a refused action (`taskErrorText`). When that text tells the
 * employee the task list is being refreshed, the list is read again here, so every screen that
 * shows it keeps its word.
 */
export function taskRefusalText(error: unknown, fallback: string): string | null {
  const text = taskErrorText(error, fallback);
  if (text === TASK_GONE_TEXT) void useTaskTimerStore.getState().fetchTasks();
  return text;
}
