// Task timers, as far as signing out and the agent's own idle clock-out need them: stopping the
// running time entry of a task. Timers are started through the control interface.
import { ApiError, ok } from './http.js';
import { isoAt } from './state.js';

function stop({ state, account, params }) {
  const i = state.timers.findIndex((t) => t.tenant === account.tenant && t.userId === account.id && t.taskId === params.id);
  if (i < 0) throw new ApiError(400, 'NO_ACTIVE_TIMER', 'No running timer for this task');
  const [t] = state.timers.splice(i, 1);
  const now = Date.now();
  const entry = {
    task_id: t.taskId,
    started_at: t.started_at,
    stopped_at: isoAt(now),
    duration_seconds: Math.max(0, Math.round((now - Date.parse(t.started_at)) / 1000)),
  };
  state.stoppedTimers.push({ tenant: t.tenant, userId: t.userId, ...entry });
  return ok(entry);
}

export const taskRoutes = [
  // The id segment may be empty: a stop of the key "project:" alone arrives as "/tasks//time-entries/stop".
  { method: 'POST', path: /^\/tasks\/([^/]*)\/time-entries\/stop$/, params: ['id'], auth: true, handler: stop },
];
