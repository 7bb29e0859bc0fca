import { useEffect, useRef, useState } from 'react';
import { Check, Hourglass, Play, RotateCcw, Square, Undo2 } from 'lucide-react';
import { useTaskTimerStore } from '../stores/taskTimer';
import { formatHm } from '../lib/format';
import { mergeClasses } from '../lib/cn';
import { ownEntry } from '../lib/lookup';
import { dueGroup, isProjectKey, taskBucket, taskKey, taskStatusLabel, type TaskBucket } from './rules';
import type { TaskRecord } from '../lib/taskRecord';
import { useSecondsSince } from './useTicker';
import { calendarDate } from './dates';
import { useEscape } from './Sheet';

// One row of the task list, and the confirmation of a completion.

export type TaskAction = 'reopenTask' | 'withdrawApproval' | 'stopTimer' | 'startTimer' | 'completeTask';

export const ACTION_FALLBACK: Record<TaskAction, string> = {
  reopenTask: 'Could not reopen this task.',
  withdrawApproval: 'Could not withdraw this task from approval.',
  stopTimer: 'Could not stop the timer.',
  startTimer: 'Could not start the timer.',
  completeTask: 'Could not mark this task complete.',
};

export const BUCKET_CHIP: Record<TaskBucket, string> = {
  active: 'bg-sky-50 text-sky-700',
  review: 'bg-violet-50 text-violet-700',
  done: 'bg-emerald-50 text-emerald-700',
};

const PRIORITY_DOT: Readonly<Record<string, string>> = {
  urgent: 'bg-red-500',
  high: 'bg-orange-500',
  medium: 'bg-amber-400',
  low: 'bg-green-500',
};

/** "Mar 9"; a bare due date YYYY-MM-DD is that calendar day wherever the computer is. */
export function shortDate(text: string): string | null {
  const d = calendarDate(text);
  return d ? d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' }) : null;
}

export function trackedSeconds(task: TaskRecord): number {
  return (task.my_tracked_minutes ?? task.total_tracked_minutes ?? 0) * 60;
}

interface TaskCardProps {
  task: TaskRecord;
  showAssignee: boolean;
  onOpen(key: string): void;
  /** Runs one store action for this row; resolves when it has ended, whatever the outcome. */
  runAction(action: TaskAction, key: string): Promise<void>;
}

export function TaskCard({ task, showAssignee, onOpen, runAction }: TaskCardProps) {
  const key = taskKey(task);
  const bucket = taskBucket(task);
  const running = useTaskTimerStore((s) => s.activeTaskId === key);
  const startedAt = useTaskTimerStore((s) => (s.activeTaskId === key ? s.activeTimerStart : null));
  const live = useSecondsSince(running ? startedAt : null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const run = async (action: TaskAction) => {
    if (busy) return;
    setBusy(true);
    try {
      await runAction(action, key);
    } finally {
      setBusy(false);
    }
  };

  const due = task.due_date ? shortDate(task.due_date) : null;
  const overdue = due !== null && dueGroup(task.due_date) === 'overdue' && bucket !== 'review';
  const seconds = trackedSeconds(task) + (running ? live : 0);
  const showFooter = !(bucket === 'done' && seconds === 0);
  const assignee = `${task.assigned_first_name ?? ''} ${task.assigned_last_name ?? ''}`.trim();
  const dot = ownEntry(PRIORITY_DOT, task.priority);

  return (
    <li className={mergeClasses('rounded-xl border border-slate-200 bg-white p-3 shadow-tile', busy && 'opacity-60')} data-task-key={key}>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap gap-1 text-[11px]">
            <span className={mergeClasses('rounded-full px-2 py-0.5 font-medium', BUCKET_CHIP[bucket])}>{taskStatusLabel(task)}</span>
            {task.project_name && <span className="rounded-full bg-slate-100 px-2 py-0.5 text-slate-600">{task.project_name}</span>}
            {task.milestone_name && <span className="rounded-full bg-slate-100 px-2 py-0.5 text-slate-600">{task.milestone_name}</span>}
            {showAssignee && assignee && <span className="rounded-full bg-slate-100 px-2 py-0.5 text-slate-600">{assignee}</span>}
          </div>
          <button type="button" className="mt-1 flex items-center gap-2 text-left text-sm font-medium text-slate-900" onClick={() => onOpen(key)}>
            {bucket !== 'done' && dot && <span className={mergeClasses('h-2 w-2 shrink-0 rounded-full', dot)} aria-hidden />}
            <span className={mergeClasses(bucket === 'done' && 'text-slate-500 line-through')}>{task.title}</span>
          </button>
          {due !== null && (
            <div className={mergeClasses('mt-1 text-xs', overdue ? 'text-red-600' : 'text-slate-500')}>
              {overdue ? `Overdue · ${due}` : `Due ${due}`}
            </div>
          )}
          {bucket === 'review' && (
            <div className="mt-1 text-xs text-violet-700">Submitted — waiting for your approver. It closes once every level approves.</div>
          )}
        </div>
        {bucket === 'done' ? (
          <button type="button" title="Reopen task" aria-label="Reopen task" disabled={busy} onClick={() => run('reopenTask')} className="rounded-full p-1 text-slate-500 hover:bg-slate-100">
            <RotateCcw className="h-4 w-4" />
          </button>
        ) : bucket === 'review' ? (
          <span title="Waiting for approval" aria-label="Waiting for approval" className="p-1 text-violet-600">
            <Hourglass className="h-4 w-4" />
          </span>
        ) : (
          <button type="button" title="Mark complete" aria-label="Mark complete" disabled={busy} onClick={() => setConfirming(true)} className="rounded-full p-1 text-slate-500 hover:bg-slate-100">
            <Check className="h-4 w-4" />
          </button>
        )}
      </div>
      {showFooter && (
        <div className="mt-2 flex items-center justify-between border-t border-slate-100 pt-2">
          <div>
            <div className="font-mono text-sm tabular-nums text-slate-800">{formatHm(seconds)}</div>
            <div className="text-[11px] text-slate-500">My time tracked</div>
          </div>
          <CardAction bucket={bucket} running={running} busy={busy} run={run} />
        </div>
      )}
      {confirming && (
        <CompleteTaskDialog
          title={task.title ?? ''}
          running={running}
          personal={!isProjectKey(key)}
          onCancel={() => setConfirming(false)}
          onConfirm={async () => {
            await run('completeTask');
            setConfirming(false);
          }}
        />
      )}
    </li>
  );
}

function CardAction({ bucket, running, busy, run }: { bucket: TaskBucket; running: boolean; busy: boolean; run(a: TaskAction): void }) {
  const base = 'flex items-center gap-1 rounded-lg px-3 py-1 text-xs font-medium disabled:opacity-50';
  if (bucket === 'done') {
    return (
      <button type="button" className={mergeClasses(base, 'bg-slate-100 text-slate-700')} disabled={busy} onClick={() => run('reopenTask')}>
        <RotateCcw className="h-3.5 w-3.5" /> Reopen
      </button>
    );
  }
  if (bucket === 'review') {
    return (
      <button type="button" title="Take this back from approval" className={mergeClasses(base, 'bg-violet-100 text-violet-700')} disabled={busy} onClick={() => run('withdrawApproval')}>
        <Undo2 className="h-3.5 w-3.5" /> Withdraw
      </button>
    );
  }
  if (running) {
    return (
      <button type="button" className={mergeClasses(base, 'bg-rose-600 text-white')} disabled={busy} onClick={() => run('stopTimer')}>
        <Square className="h-3.5 w-3.5" /> Stop
      </button>
    );
  }
  return (
    <button type="button" className={mergeClasses(base, 'bg-indigo-600 text-white')} disabled={busy} onClick={() => run('startTimer')}>
      <Play className="h-3.5 w-3.5" /> Start
    </button>
  );
}

interface CompleteTaskDialogProps {
  title: string;
  running: boolean;
  personal: boolean;
  onCancel(): void;
  onConfirm(): Promise<void>;
}

export function CompleteTaskDialog({ title, running, personal, onCancel, onConfirm }: CompleteTaskDialogProps) {
  const [busy, setBusy] = useState(false);
  const confirmRef = useRef<HTMLButtonElement>(null);
  useEffect(() => confirmRef.current?.focus(), []);
  useEscape(onCancel);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-slate-900/40 p-6" role="dialog" aria-modal="true">
      <div className="w-full max-w-sm rounded-2xl bg-white p-5 shadow-xl">
        <h2 className="text-base font-semibold text-slate-900">Mark this task complete?</h2>
        <p className="mt-2 line-clamp-3 text-sm text-slate-700">{title}</p>
        {running && <p className="mt-2 text-xs text-slate-500">The running timer stops. The time tracked so far is saved.</p>}
        {personal && <p className="mt-2 text-xs text-slate-500">If completions are approved in your organisation, it goes to your approver first.</p>}
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="rounded-lg px-3 py-1.5 text-sm text-slate-600 hover:bg-slate-100" onClick={onCancel} disabled={busy}>
            Cancel
          </button>
          <button
            ref={confirmRef}
            type="button"
            className="rounded-lg bg-emerald-600 px-3 py-1.5 text-sm font-medium text-white disabled:opacity-60"
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              try {
                await onConfirm();
              } finally {
                setBusy(false);
              }
            }}
          >
            {busy ? 'Marking…' : 'Mark complete'}
          </button>
        </div>
      </div>
    </div>
  );
}
