import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ChevronDown, ChevronRight, Loader2, Plus, RefreshCw, Search } from 'lucide-react';
import { useTaskTimerStore } from '../stores/taskTimer';
import { usePendingTaskTitleStore } from '../controllers/IdleWarning';
import { mergeClasses } from '../lib/cn';
import { dueGroup, matchesSearch, taskBucket, taskKey, type TaskBucket } from './rules';
import type { TaskRecord } from '../lib/taskRecord';
import { ACTION_FALLBACK, TaskCard, type TaskAction } from './TaskCard';
import { CreateTaskForm } from './CreateTaskForm';
import { TaskDetail } from './TaskDetail';
import { useOutsidePress } from './Sheet';
import { taskRefusalText } from './refusal';

// The task list of the Tasks tab: two tabs, a status filter, search, groups by due date.

type Tab = 'my' | 'assigned';
type GroupId = 'overdue' | 'today' | 'upcoming' | 'no_date' | 'review' | 'done';

const FILTERS: { bucket: TaskBucket; label: string }[] = [
  { bucket: 'active', label: 'Active' },
  { bucket: 'review', label: 'Pending' },
  { bucket: 'done', label: 'Done' },
];

const GROUPS: Record<GroupId, { title: string; colour: string }> = {
  overdue: { title: 'Overdue', colour: 'text-red-600' },
  today: { title: 'Due today', colour: 'text-amber-600' },
  upcoming: { title: 'Upcoming', colour: 'text-slate-700' },
  no_date: { title: 'No due date', colour: 'text-slate-700' },
  review: { title: 'Pending approval', colour: 'text-violet-600' },
  done: { title: 'Completed', colour: 'text-emerald-700' },
};

const EMPTY_TEXT: Record<TaskBucket, string> = {
  active: 'No active tasks',
  review: 'Nothing waiting for approval',
  done: 'No completed tasks',
};

/** The rows of one filter bucket in their groups, empty groups left out, the server's order kept. */
export function groupTasks(rows: TaskRecord[], bucket: TaskBucket, now: Date = new Date()): { id: GroupId; rows: TaskRecord[] }[] {
  if (bucket !== 'active') return rows.length ? [{ id: bucket, rows }] : [];
  const order: GroupId[] = ['overdue', 'today', 'upcoming', 'no_date'];
  return order
    .map((id) => ({ id, rows: rows.filter((t) => dueGroup(t.due_date, now) === id) }))
    .filter((g) => g.rows.length > 0);
}

export function StatusFilter({ value, onChange }: { value: TaskBucket; onChange(b: TaskBucket): void }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(open, ref, close);
  const current = FILTERS.find((f) => f.bucket === value)!;
  return (
    <div className="relative" ref={ref}>
      <button type="button" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen((o) => !o)} className="flex items-center gap-1 rounded-lg border border-slate-200 bg-white px-2 py-1.5 text-xs text-slate-700">
        {current.label} <ChevronDown className="h-3 w-3" />
      </button>
      {open && (
        <ul role="listbox" className="absolute right-0 z-20 mt-1 w-28 rounded-lg border border-slate-200 bg-white py-1 shadow-lg">
          {FILTERS.map((f) => (
            <li key={f.bucket}>
              <button
                type="button"
                role="option"
                aria-selected={f.bucket === value}
                className={mergeClasses('w-full px-3 py-1.5 text-left text-xs hover:bg-slate-50', f.bucket === value && 'font-semibold')}
                onClick={() => {
                  onChange(f.bucket);
                  setOpen(false);
                }}
              >
                {f.label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Banner({ text, tone, action, onAction, alert }: { text: string; tone: string; action: string; onAction(): void; alert?: boolean }) {
  return (
    <div className={mergeClasses('mt-2 flex items-start gap-2 rounded-lg px-3 py-2 text-sm', tone)} role={alert ? 'alert' : undefined}>
      <span className="flex-1">{text}</span>
      <button type="button" className="text-xs font-medium" onClick={onAction}>
        {action}
      </button>
    </div>
  );
}

const PAGE = 10;

export function TaskGroup({ id, rows, render }: { id: GroupId; rows: TaskRecord[]; render(task: TaskRecord): React.ReactNode }) {
  const [open, setOpen] = useState(true);
  const [shown, setShown] = useState(PAGE);
  const group = GROUPS[id];
  const remaining = rows.length - shown;
  return (
    <section className="mb-3">
      <button type="button" className="flex w-full items-center gap-1 py-1 text-xs font-semibold uppercase tracking-wide" onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown className="h-3.5 w-3.5" /> : <ChevronRight className="h-3.5 w-3.5" />}
        <span className={group.colour}>{group.title}</span>
        <span className="text-slate-400">{rows.length}</span>
      </button>
      {open && (
        <>
          <ul className="space-y-2">{rows.slice(0, shown).map(render)}</ul>
          {remaining > 0 && (
            <button type="button" className="mt-2 w-full rounded-lg py-1.5 text-xs text-indigo-600 hover:bg-indigo-50" onClick={() => setShown((n) => n + PAGE)}>
              {`Load more (${remaining} remaining)`}
            </button>
          )}
        </>
      )}
    </section>
  );
}

export function TaskList() {
  const myTasks = useTaskTimerStore((s) => s.myTasks);
  const assignedTasks = useTaskTimerStore((s) => s.assignedTasks);
  const loading = useTaskTimerStore((s) => s.loadingTasks);
  const tasksError = useTaskTimerStore((s) => s.tasksError);
  const pendingTitle = usePendingTaskTitleStore((s) => s.pendingTitle);
  const [tab, setTab] = useState<Tab>('my');
  const [filter, setFilter] = useState<TaskBucket>('active');
  const [search, setSearch] = useState('');
  const [sheet, setSheet] = useState<null | 'new' | string>(null);
  const [defaultTitle, setDefaultTitle] = useState('');
  const [actionError, setActionError] = useState<string | null>(null);

  useEffect(() => {
    if (pendingTitle === null) return;
    const title = usePendingTaskTitleStore.getState().consume();
    if (title === null) return;
    setDefaultTitle(title);
    setSheet('new');
  }, [pendingTitle]);

  const fetchTasks = () => void useTaskTimerStore.getState().fetchTasks();

  const closeSheet = () => {
    setSheet(null);
    setDefaultTitle('');
    fetchTasks();
  };

  const runAction = async (action: TaskAction, key: string) => {
    setActionError(null);
    try {
      await useTaskTimerStore.getState()[action](key);
      const { myTasks: mine, assignedTasks: given } = useTaskTimerStore.getState();
      const task = [...mine, ...given].find((t) => taskKey(t) === key);
      if (task && taskBucket(task) === 'review') setFilter('review');
    } catch (err) {
      const text = taskRefusalText(err, ACTION_FALLBACK[action]);
      if (text === null) fetchTasks();
      else setActionError(text);
    }
  };

  const inBucket = (list: TaskRecord[]) => list.filter((t) => taskBucket(t) === filter);
  const counts = { my: inBucket(myTasks).length, assigned: inBucket(assignedTasks).length };
  const rows = useMemo(() => {
    const list = (tab === 'my' ? myTasks : assignedTasks).filter((t) => taskBucket(t) === filter);
    return search.trim() === '' ? list : list.filter((t) => matchesSearch(search, t.title, t.project_name));
  }, [tab, myTasks, assignedTasks, filter, search]);
  const groups = groupTasks(rows, filter);

  return (
    <div className="relative pb-20">
      <div className="flex items-center gap-1">
        {(['my', 'assigned'] as const).map((t) => (
          <button
            key={t}
            type="button"
            onClick={() => setTab(t)}
            className={mergeClasses('rounded-lg px-3 py-1.5 text-sm', tab === t ? 'bg-indigo-600 text-white' : 'text-slate-600 hover:bg-slate-100')}
          >
            {t === 'my' ? 'My tasks' : 'Assigned'} <span className="ml-1 text-xs opacity-80">{counts[t]}</span>
          </button>
        ))}
        <div className="flex-1" />
        <StatusFilter value={filter} onChange={setFilter} />
        <button
          type="button"
          title="Refresh tasks"
          aria-label="Refresh tasks"
          className="rounded-lg p-1.5 text-slate-500 hover:bg-slate-100"
          onClick={() => {
            setActionError(null);
            fetchTasks();
          }}
        >
          <RefreshCw className={mergeClasses('h-4 w-4', loading && 'animate-spin')} />
        </button>
      </div>
      <label className="mt-2 flex items-center gap-2 rounded-lg border border-slate-200 bg-white px-2 py-1.5">
        <Search className="h-4 w-4 text-slate-400" aria-hidden />
        <input className="flex-1 bg-transparent text-sm outline-none" placeholder="Search tasks" value={search} onChange={(e) => setSearch(e.target.value)} />
      </label>
      {actionError && <Banner text={actionError} tone="bg-red-50 text-red-700" action="Dismiss" onAction={() => setActionError(null)} alert />}
      {tasksError && <Banner text={tasksError} tone="bg-amber-50 text-amber-800" action="Retry" onAction={fetchTasks} />}
      <div className="mt-3">
        {groups.length === 0 ? (
          loading ? (
            <div className="flex justify-center py-8" aria-label="Loading tasks">
              <Loader2 className="h-5 w-5 animate-spin text-slate-400" />
            </div>
          ) : (
            <p className="py-8 text-center text-sm text-slate-500">{search.trim() !== '' ? 'No matching tasks' : EMPTY_TEXT[filter]}</p>
          )
        ) : (
          groups.map((g) => (
            <TaskGroup
              key={`${tab}-${filter}-${g.id}`}
              id={g.id}
              rows={g.rows}
              render={(task) => (
                <TaskCard key={taskKey(task)} task={task} showAssignee={tab === 'assigned'} onOpen={setSheet} runAction={runAction} />
              )}
            />
          ))
        )}
      </div>
      <button
        type="button"
        title="Create task"
        aria-label="Create task"
        className="fixed bottom-20 right-5 z-30 flex h-12 w-12 items-center justify-center rounded-full bg-indigo-600 text-white shadow-lg hover:bg-indigo-700"
        onClick={() => {
          setDefaultTitle('');
          setSheet('new');
        }}
      >
        <Plus className="h-5 w-5" />
      </button>
      {sheet === 'new' && <CreateTaskForm defaultTitle={defaultTitle} onClose={closeSheet} onCreated={() => {}} />}
      {sheet !== null && sheet !== 'new' && <TaskDetail taskKey={sheet} onClose={closeSheet} />}
    </div>
  );
}
