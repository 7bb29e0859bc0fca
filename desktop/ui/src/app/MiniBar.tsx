import { CheckCircle2, Maximize2, Square } from 'lucide-react';
import { useTaskTimerStore } from '../stores/taskTimer';
import { realTaskId } from '../stores/idle';
import { formatHm } from '../lib/format';
import { useTicked } from '../lib/ticker';
import { stopTimer, type TaskLike } from '../stores/taskActions';
import { PulseDot } from '../lib/PulseDot';

/** The running task in the loaded lists, by its id without the "project:" prefix. */
export function findRunningTask(key: string, lists: unknown[][]): TaskLike | undefined {
  const id = realTaskId(key);
  for (const list of lists) {
    for (const t of list as TaskLike[]) if (t && String(t.id) === id) return t;
  }
  return undefined;
}

/** Seconds the task has taken in all, counting the running timer. */
export function miniTotalSeconds(task: TaskLike | undefined, startedAt: number | null, now: number): number {
  const minutes = task?.my_tracked_minutes ?? task?.total_tracked_minutes ?? 0;
  const running = startedAt === null ? 0 : Math.max(0, Math.floor((now - startedAt) / 1000));
  return (Number(minutes) || 0) * 60 + running;
}

export function MiniBar({ onExpand }: { onExpand(): void }) {
  const key = useTaskTimerStore((s) => s.activeTaskId);
  const startedAt = useTaskTimerStore((s) => s.activeTimerStart);
  const myTasks = useTaskTimerStore((s) => s.myTasks);
  const assigned = useTaskTimerStore((s) => s.assignedTasks);
  const task = key ? findRunningTask(key, [myTasks, assigned]) : undefined;
  // The total shows whole minutes: the bar renders again once a minute, not on every tick.
  const total = useTicked(key !== null, (now) => formatHm(miniTotalSeconds(task, startedAt, now)));
  if (!key) return null;
  const stop = (complete: boolean) => void stopTimer(key, complete).catch(() => {});
  const btn = 'rounded-lg p-1.5 hover:bg-muted';
  return (
    <div className="flex h-full items-center gap-2 px-3">
      <PulseDot className="h-2 w-2 bg-emerald-500" />
      <span className="font-mono text-sm font-semibold tabular-nums" data-testid="mini-total">
        {total}
      </span>
      <span className="min-w-0 flex-1 truncate text-sm">{task?.title || 'Task'}</span>
      <button type="button" title="Stop" aria-label="Stop" className={btn} onClick={() => stop(false)}>
        <Square className="h-4 w-4" aria-hidden />
      </button>
      <button type="button" title="Complete" aria-label="Complete" className={btn} onClick={() => stop(true)}>
        <CheckCircle2 className="h-4 w-4" aria-hidden />
      </button>
      <button type="button" title="Expand" aria-label="Expand" className={btn} onClick={onExpand}>
        <Maximize2 className="h-4 w-4" aria-hidden />
      </button>
    </div>
  );
}
