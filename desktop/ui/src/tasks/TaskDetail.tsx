import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, FileText, Image as ImageIcon, Pencil, Play, Send, Square, Trash2, X } from 'lucide-react';
import apiClient, { API_ORIGIN } from '../api/client';
import { useTaskTimerStore } from '../stores/taskTimer';
import { realTaskId } from '../stores/idle';
import { formatClockTime, formatDuration } from '../lib/format';
import { mergeClasses } from '../lib/cn';
import { initials, isProjectKey, matchesSearch, statusLabel, taskBucket, taskStatusLabel } from './rules';
import { errorBodyOf, errorStatus } from '../api/replies';
import type { TaskRecord } from '../lib/taskRecord';
import { BUCKET_CHIP } from './TaskCard';
import { listOf, DATE_ORDER_ERROR, PRIORITIES, replyMessage, type Column } from './CreateTaskForm';
import { personName, useAssignables } from './assignables';
import { sanitizeHtml } from './sanitize';
import { taskRefusalText } from './refusal';
import { formatDate, relativeTime } from './dates';
import {
  attachmentHref,
  linkHref,
  canEdit,
  describeActivity,
  pendingDependencies,
  startBlock,
  totalMinutes,
  viewerMinutes,
  type ActivityRow,
  type TimeEntry,
} from './detailRules';
import { useSecondsSince } from './useTicker';
import { Sheet } from './Sheet';
import { DateField } from './DateField';
import { PulseDot } from '../lib/PulseDot';

// The sheet of one task: details, timer, edits, comments, files, time and activity.

interface Comment {
  id: string | number;
  employee_id?: string | number | null;
  first_name?: string | null;
  last_name?: string | null;
  content?: string | null;
  created_at?: string | null;
}

interface Attachment {
  id: string | number;
  file_name?: string | null;
  file_path?: string | null;
  file_size?: number | null;
  mime_type?: string | null;
  first_name?: string | null;
}

interface Link {
  id: string | number;
  url: string;
  title?: string | null;
  first_name?: string | null;
}

export type TaskDetailRecord = TaskRecord & {
  comments?: Comment[];
  attachments?: Attachment[];
  links?: Link[];
  time_entries?: TimeEntry[];
  activity?: ActivityRow[];
};

type Tab = 'details' | 'comments' | 'attachments' | 'timelogs' | 'activity';

type CommentEdit = { id: string; text: string };

/**
 * The comment being written and the one being edited, and the sending and uploading flags. The
 * sheet holds them, so they outlive the Comments and Files tabs, which unmount on a tab switch;
 * a new task starts them afresh, and work for a task the sheet no longer shows is not applied.
 */
function useCommentsAndFiles(key: string, board: string, refresh: () => Promise<void>) {
  const [draft, setDraft] = useState('');
  const [edit, setEdit] = useState<CommentEdit | null>(null);
  const [sending, setSending] = useState(false);
  const [uploading, setUploading] = useState(false);
  const shown = useRef(key);
  useEffect(() => {
    shown.current = key;
    setDraft('');
    setEdit(null);
    setSending(false);
    setUploading(false);
  }, [key]);
  const still = (asked: string) => shown.current === asked;

  const send = async () => {
    const content = draft.trim();
    if (content === '' || sending) return;
    const asked = key;
    setSending(true);
    try {
      await apiClient.post(`${board}/comments`, { content });
      if (still(asked)) setDraft('');
      await refresh();
    } catch {
      /* the text stays */
    } finally {
      if (still(asked)) setSending(false);
    }
  };
  const saveEdit = async () => {
    if (!edit || edit.text.trim() === '') return;
    const asked = key;
    try {
      await apiClient.patch(`${board}/comments/${edit.id}`, { content: edit.text.trim() });
      if (still(asked)) setEdit(null);
      await refresh();
    } catch {
      /* ignored */
    }
  };
  const remove = async (id: string) => {
    try {
      await apiClient.delete(`${board}/comments/${id}`);
      await refresh();
    } catch {
      /* ignored */
    }
  };
  const upload = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    if (!file || uploading) return;
    const asked = key;
    setUploading(true);
    try {
      const form = new FormData();
      form.append('file', file);
      await apiClient.post(`${board}/attachments`, form);
      await refresh();
    } catch {
      /* ignored */
    } finally {
      if (still(asked)) setUploading(false);
      input.value = '';
    }
  };
  return { draft, setDraft, edit, setEdit, sending, send, saveEdit, remove, uploading, upload };
}

const rows = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function boardPath(key: string, task: TaskRecord | null): string {
  const id = realTaskId(key);
  if (isProjectKey(key) && task?.project_id !== undefined && task?.project_id !== null) return `/projects/${task.project_id}/tasks/${id}`;
  return `/tasks/${id}`;
}

function Notice({ text, onDismiss }: { text: string; onDismiss(): void }) {
  return (
    <div className="mb-2 flex items-start gap-2 rounded-lg bg-red-50 px-3 py-2 text-sm text-red-700" role="alert">
      <span className="flex-1">{text}</span>
      <button type="button" aria-label="Dismiss" onClick={onDismiss}>
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}

export function TaskDetail({ taskKey: key, onClose }: { taskKey: string; onClose(): void }) {
  const isProject = isProjectKey(key);
  const taskPath = `/tasks/${realTaskId(key)}`;
  const [task, setTask] = useState<TaskDetailRecord | null>(null);
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<Tab>('details');
  const [shownStatus, setShownStatus] = useState<string>('todo');
  const [columns, setColumns] = useState<Column[]>([]);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState({ title: '', description: '', priority: 'medium', startDate: '', dueDate: '' });
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [withdrawing, setWithdrawing] = useState(false);
  const currentKey = useRef(key);
  const withdrawBusy = useRef(false);

  const load = useCallback(async () => {
    const asked = key;
    try {
      const reply = await apiClient.get(`/tasks/${realTaskId(asked)}`);
      if (currentKey.current !== asked) return;
      const data = (reply.data as { data?: TaskDetailRecord } | null)?.data;
      if (!data) return;
      const record = { ...data, is_project_task: isProjectKey(asked) };
      setTask(record);
      setShownStatus(record.status ?? 'todo');
      if (isProjectKey(asked) && record.project_id !== undefined && record.project_id !== null) {
        apiClient
          .get(`/projects/${record.project_id}/columns`)
          .then((r) => currentKey.current === asked && setColumns(listOf<Column>(r)))
          .catch(() => currentKey.current === asked && setColumns([]));
      }
    } catch (err) {
      console.error('[TaskDetail] failed to fetch task:', realTaskId(asked), errorStatus(err), errorBodyOf(err));
    }
  }, [key]);

  useEffect(() => {
    currentKey.current = key;
    setTask(null);
    setColumns([]);
    setEditing(false);
    setLoading(true);
    setTab('details');
    void load().finally(() => currentKey.current === key && setLoading(false));
    return () => {
      currentKey.current = '';
    };
  }, [key, load]);

  const refresh = load;
  const close = () => {
    setEditing(false);
    onClose();
  };

  const entries = rows<TimeEntry>(task?.time_entries);
  const comments = rows<Comment>(task?.comments);
  const attachments = rows<Attachment>(task?.attachments);
  const links = rows<Link>(task?.links);
  const activity = rows<ActivityRow>(task?.activity);
  const withShown = task ? { ...task, status: shownStatus } : null;
  const bucket = withShown ? taskBucket(withShown) : 'active';
  const awaiting = !isProject && shownStatus === 'in_review';
  const mayEdit = task !== null && !editing && canEdit(task, isProject);
  const board = boardPath(key, task);
  const work = useCommentsAndFiles(key, board, refresh);

  const beginEdit = () => {
    if (!task) return;
    setDraft({
      title: task.title ?? '',
      description: task.description ?? '',
      priority: task.priority ?? 'medium',
      // Only a project task shows and sends its start date; a personal one's is left alone.
      startDate: isProject ? (task.start_date ?? '').slice(0, 10) : '',
      dueDate: (task.due_date ?? '').slice(0, 10),
    });
    setEditing(true);
  };

  const save = async () => {
    if (draft.title.trim() === '') return setError('A task needs a title.');
    if (draft.startDate && draft.dueDate && draft.startDate > draft.dueDate) return setError(DATE_ORDER_ERROR);
    setError(null);
    try {
      await apiClient.patch(taskPath, {
        title: draft.title.trim(),
        description: draft.description.trim() || null,
        priority: draft.priority,
        ...(isProject ? { startDate: draft.startDate || null } : {}),
        dueDate: draft.dueDate || null,
      });
      setEditing(false);
      await refresh();
    } catch (err) {
      const text = taskRefusalText(err, 'Could not save your changes.');
      if (text !== null) return setError(text);
      setEditing(false);
      await refresh();
    }
  };

  const remove = async () => {
    setError(null);
    try {
      await apiClient.delete(taskPath);
      onClose();
    } catch (err) {
      setConfirmDelete(false);
      const text = taskRefusalText(err, 'Could not delete this task.');
      if (text !== null) setError(text);
    }
  };

  const withdraw = async () => {
    if (withdrawBusy.current) return;
    withdrawBusy.current = true;
    setWithdrawing(true);
    setError(null);
    try {
      await useTaskTimerStore.getState().withdrawApproval(key);
      await refresh();
    } catch (err) {
      const text = taskRefusalText(err, 'Could not withdraw this task from approval.');
      if (text !== null) setError(text);
      else await refresh();
    } finally {
      withdrawBusy.current = false;
      setWithdrawing(false);
    }
  };

  const changeStatus = async (status: string) => {
    const previous = shownStatus;
    setShownStatus(status);
    setError(null);
    try {
      await apiClient.patch(taskPath, { status });
      await refresh();
    } catch (err) {
      setShownStatus(previous);
      const text = taskRefusalText(err, 'Could not change the status.');
      if (text !== null) setError(text);
    }
  };

  const changeColumn = async (columnId: string) => {
    if (!task) return;
    const previous = task.column_id;
    setTask({ ...task, column_id: columnId });
    try {
      await apiClient.patch(`/projects/${task.project_id}/tasks/${realTaskId(key)}`, { columnId });
    } catch {
      setTask((t) => (t ? { ...t, column_id: previous } : t));
    }
    // Either way the server's task (column, status, timer) is read again.
    await refresh();
  };

  const headerExtra = mayEdit ? (
    <>
      <button type="button" title="Edit" aria-label="Edit" className="rounded-full p-1 text-slate-500 hover:bg-slate-100" onClick={beginEdit}>
        <Pencil className="h-4 w-4" />
      </button>
      <button type="button" title="Delete" aria-label="Delete" className="rounded-full p-1 text-slate-500 hover:bg-slate-100" onClick={() => setConfirmDelete(true)}>
        <Trash2 className="h-4 w-4" />
      </button>
    </>
  ) : editing ? (
    <button type="button" className="rounded-lg bg-indigo-600 px-3 py-1 text-xs font-medium text-white" onClick={save}>
      Save
    </button>
  ) : null;

  const field = 'w-full rounded-lg border border-slate-200 px-2 py-1.5 text-sm';
  const pending = task ? pendingDependencies(task) : [];
  const dependencySentence = pending.length === 1 ? 'this dependent task' : `these ${pending.length} dependent tasks`;

  return (
    <Sheet title="Task details" onClose={close} headerExtra={headerExtra}>
      {loading && !task && <p className="py-6 text-center text-sm text-slate-500">Loading…</p>}
      {task && withShown && (
        <div>
          {confirmDelete && (
            <div className="mb-2 flex items-center gap-2 rounded-lg bg-red-50 px-3 py-2 text-sm text-red-700">
              <span className="flex-1">Delete this task?</span>
              <button type="button" className="text-xs" onClick={() => setConfirmDelete(false)}>Cancel</button>
              <button type="button" className="rounded bg-red-600 px-2 py-1 text-xs text-white" onClick={remove}>Delete</button>
            </div>
          )}
          {error && <Notice text={error} onDismiss={() => setError(null)} />}
          {startError && <Notice text={startError} onDismiss={() => setStartError(null)} />}
          {editing ? (
            <input aria-label="Title" className={mergeClasses(field, 'text-base font-semibold')} value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
          ) : (
            <h3 className="text-base font-semibold text-slate-900">{task.title}</h3>
          )}
          <div className="mt-2 flex flex-wrap items-center gap-1 text-[11px]">
            <span className={mergeClasses('rounded-full px-2 py-0.5 font-medium', BUCKET_CHIP[bucket])}>{taskStatusLabel(withShown)}</span>
            {editing ? (
              <select aria-label="Priority" className="rounded border border-slate-200 px-1 py-0.5" value={draft.priority} onChange={(e) => setDraft({ ...draft, priority: e.target.value })}>
                {PRIORITIES.map((p) => <option key={p.value} value={p.value}>{p.label}</option>)}
              </select>
            ) : (
              task.priority && <span className="rounded-full bg-slate-100 px-2 py-0.5 capitalize text-slate-600">{task.priority}</span>
            )}
            {!editing && (task.start_date || task.due_date) && (
              <span className="text-slate-500">{`${formatDate(task.start_date) || '—'} → ${formatDate(task.due_date) || '—'}`}</span>
            )}
          </div>
          {editing && (
            <div className="mt-2 flex gap-2">
              {isProject && <DateField title="Start date" aria-label="Start date" className={field} value={draft.startDate} onChange={(e) => setDraft({ ...draft, startDate: e.target.value })} />}
              <DateField title="Due date" aria-label="Due date" className={field} value={draft.dueDate} onChange={(e) => setDraft({ ...draft, dueDate: e.target.value })} />
            </div>
          )}
          {pending.length > 0 && (
            <div className="mt-3 rounded-lg bg-amber-50 px-3 py-2 text-xs text-amber-800">
              <p>You cannot start this task because some dependent tasks are still pending.</p>
              <p className="mt-1">{`Complete ${dependencySentence} first:`}</p>
              <ul className="mt-1 list-disc pl-4">
                {pending.slice(0, 5).map((d) => (
                  <li key={String(d.id)}>
                    {d.depends_on_task_number !== undefined && d.depends_on_task_number !== null ? `#${d.depends_on_task_number} · ` : ''}
                    {d.depends_on_title}
                    {d.depends_on_column_name ? ` (${d.depends_on_column_name})` : ''}
                  </li>
                ))}
              </ul>
              {pending.length > 5 && <p>{`+${pending.length - 5} more`}</p>}
            </div>
          )}
          {awaiting && (
            <div className="mt-3 rounded-lg bg-violet-50 px-3 py-2 text-xs text-violet-800">
              <p className="font-semibold">Waiting for approval</p>
              <p className="mt-1">You marked this done. It closes once every level of the approval chain approves, or comes back to you if an approver sends it back.</p>
              <button type="button" className="mt-2 rounded bg-violet-600 px-3 py-1 text-white disabled:opacity-60" disabled={withdrawing} onClick={withdraw}>
                {withdrawing ? 'Withdrawing…' : 'Withdraw'}
              </button>
            </div>
          )}
          {!(shownStatus === 'done' || awaiting) && (
            <TaskTimerPanel
              taskKey={key}
              done={false}
              trackedMinutes={task.my_tracked_minutes ?? viewerMinutes(entries, task.viewer_employee_id)}
              startBlocked={startBlock(task) !== null}
              blockedReason={startBlock(task)}
              onStartError={setStartError}
              onChanged={refresh}
            />
          )}
          <div className="mt-3 flex gap-1 overflow-x-auto border-b border-slate-100 text-xs">
            {(
              [
                ['details', 'Details', 0],
                ['comments', 'Comments', comments.length],
                ['attachments', 'Files', attachments.length + links.length],
                ['timelogs', 'Time', entries.length],
                ['activity', 'Activity', 0],
              ] as const
            ).map(([id, label, count]) => (
              <button key={id} type="button" onClick={() => setTab(id)} className={mergeClasses('px-2 py-1.5', tab === id ? 'border-b-2 border-indigo-600 font-semibold text-indigo-700' : 'text-slate-500')}>
                {label}
                {count > 0 && <span className="ml-1 rounded-full bg-slate-100 px-1.5">{count}</span>}
              </button>
            ))}
          </div>
          <div className="py-3">
            {tab === 'details' && (
              <DetailsTab
                task={task}
                taskKey={key}
                isProject={isProject}
                shownStatus={shownStatus}
                columns={columns}
                editing={editing}
                draftDescription={draft.description}
                onDescription={(d) => setDraft({ ...draft, description: d })}
                onStatus={changeStatus}
                onColumn={changeColumn}
                entries={entries}
                refresh={refresh}
                onError={setError}
              />
            )}
            {tab === 'comments' && <CommentsTab comments={comments} viewer={task.viewer_employee_id} work={work} />}
            {tab === 'attachments' && <FilesTab attachments={attachments} links={links} uploading={work.uploading} onUpload={work.upload} />}
            {tab === 'timelogs' && <TimeTab entries={entries} viewer={task.viewer_employee_id} />}
            {tab === 'activity' && <ActivityTab activity={activity} />}
          </div>
        </div>
      )}
    </Sheet>
  );
}

interface TaskTimerPanelProps {
  taskKey: string;
  done: boolean;
  trackedMinutes: number;
  startBlocked: boolean;
  blockedReason: string | null;
  onStartError(text: string | null): void;
  /** The timer started, stopped or completed the task: the sheet reads the task again. */
  onChanged?(): Promise<void> | void;
}

export function TaskTimerPanel({ taskKey: key, done, trackedMinutes, startBlocked, blockedReason, onStartError, onChanged }: TaskTimerPanelProps) {
  const running = useTaskTimerStore((s) => s.activeTaskId === key);
  const startedAt = useTaskTimerStore((s) => (s.activeTaskId === key ? s.activeTimerStart : null));
  const live = useSecondsSince(running ? startedAt : null);
  if (done) return null;
  const tracked = trackedMinutes * 60;
  const store = () => useTaskTimerStore.getState();
  const stop = async (complete: boolean) => {
    try {
      await store().stopTimer(key, complete);
      await store().fetchTasks();
    } catch {
      /* the panel stays as it was */
      return;
    }
    await onChanged?.();
  };
  const start = async () => {
    try {
      await store().startTimer(key);
      await onChanged?.();
    } catch (err) {
      const own = err instanceof Error && err.message ? err.message : null;
      onStartError(replyMessage(err) ?? own ?? 'Failed to start timer');
    }
  };
  return (
    <div className="mt-3 flex items-center gap-2 rounded-xl bg-slate-50 px-3 py-2">
      {running ? (
        <>
          <div className="flex-1">
            <div className="font-mono text-sm tabular-nums">{formatDuration(tracked + live)}</div>
            {trackedMinutes > 0 && <div className="text-[11px] text-slate-500">{`(${formatDuration(tracked)} + ${formatDuration(live)})`}</div>}
          </div>
          <button type="button" className="flex items-center gap-1 rounded-lg bg-rose-600 px-3 py-1 text-xs text-white" onClick={() => stop(false)}>
            <Square className="h-3.5 w-3.5" /> Stop
          </button>
          <button type="button" className="flex items-center gap-1 rounded-lg bg-emerald-600 px-3 py-1 text-xs text-white" onClick={() => stop(true)}>
            <Check className="h-3.5 w-3.5" /> Complete
          </button>
        </>
      ) : (
        <>
          <div className="flex-1 text-sm text-slate-600">{tracked > 0 ? `${formatDuration(tracked)} tracked` : 'Track time on this task'}</div>
          <button
            type="button"
            className="flex items-center gap-1 rounded-lg bg-indigo-600 px-3 py-1 text-xs text-white disabled:opacity-50"
            disabled={startBlocked}
            title={startBlocked ? blockedReason ?? undefined : undefined}
            onClick={start}
          >
            <Play className="h-3.5 w-3.5" /> Start Timer
          </button>
        </>
      )}
    </div>
  );
}

interface DetailsTabProps {
  task: TaskDetailRecord;
  taskKey: string;
  isProject: boolean;
  shownStatus: string;
  columns: Column[];
  editing: boolean;
  draftDescription: string;
  onDescription(text: string): void;
  onStatus(status: string): void;
  onColumn(columnId: string): void;
  entries: TimeEntry[];
  refresh(): Promise<void>;
  onError(text: string | null): void;
}

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center gap-2 py-1 text-sm">
      <span className="w-28 shrink-0 text-xs text-slate-500">{label}</span>
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}

function DetailsTab(p: DetailsTabProps) {
  const { task, isProject, shownStatus, entries } = p;
  const done = shownStatus === 'done';
  const starts = entries.map((e) => e.started_at).filter((s): s is string => !!s).sort();
  const ends = entries.map((e) => e.ended_at).filter((s): s is string => !!s).sort();
  const total = totalMinutes(entries) * 60;
  const creator = `${task.created_first_name ?? ''} ${task.created_last_name ?? ''}`.trim();
  const colOptions = p.columns.length > 0 ? p.columns : task.column_name ? [{ id: String(task.column_id ?? ''), name: String(task.column_name) }] : [];
  return (
    <div>
      <div className="mb-3">
        <div className="mb-1 text-xs font-medium text-slate-500">Description</div>
        {p.editing ? (
          <textarea className="w-full rounded-lg border border-slate-200 px-2 py-1.5 text-sm" rows={4} placeholder="Add description..." value={p.draftDescription} onChange={(e) => p.onDescription(e.target.value)} />
        ) : (
          task.description && <div className="prose-sm text-sm text-slate-700" dangerouslySetInnerHTML={{ __html: sanitizeHtml(task.description) }} />
        )}
      </div>
      <Row label="Status">
        {isProject ? (
          <select aria-label="Status" className="rounded border border-slate-200 px-2 py-1 text-sm" value={String(task.column_id ?? '')} onChange={(e) => p.onColumn(e.target.value)}>
            {colOptions.map((c) => <option key={String(c.id)} value={String(c.id)}>{c.name}</option>)}
          </select>
        ) : shownStatus === 'in_review' ? (
          <select aria-label="Status" disabled title="Waiting for approval — withdraw it to make changes" className="rounded border border-slate-200 px-2 py-1 text-sm">
            <option>Pending approval</option>
          </select>
        ) : (
          <select aria-label="Status" className="rounded border border-slate-200 px-2 py-1 text-sm" value={shownStatus} onChange={(e) => p.onStatus(e.target.value)}>
            <option value="todo">To Do</option>
            <option value="in_progress">In Progress</option>
            <option value="done">Done</option>
            {!['todo', 'in_progress', 'done'].includes(shownStatus) && <option value={shownStatus}>{statusLabel(shownStatus)}</option>}
          </select>
        )}
      </Row>
      {task.priority && <Row label="Priority"><span className="rounded-full bg-slate-100 px-2 py-0.5 text-xs capitalize">{task.priority}</span></Row>}
      <Row label="Assigned To">
        <AssigneePicker taskKey={p.taskKey} task={task} editing={p.editing} refresh={p.refresh} onError={p.onError} />
      </Row>
      <Row label="Created By">{creator || '—'}</Row>
      {task.start_date && !done && <Row label="Start Date">{formatDate(task.start_date)}</Row>}
      {task.due_date && <Row label="Due Date">{formatDate(task.due_date)}</Row>}
      {done && starts.length > 0 && <Row label="Start Date">{formatDate(starts[0])}</Row>}
      {done && ends.length > 0 && <Row label="End Date">{formatDate(ends[ends.length - 1])}</Row>}
      {done && total > 0 && <Row label="Total Time">{formatDuration(total)}</Row>}
      <Row label="Created">{formatDate(task.created_at as string | undefined)}</Row>
      {entries.length > 0 && (
        <Row label="Time Tracked">
          <ul className="text-xs text-slate-600">
            {entries.map((e) => (
              <li key={String(e.id)}>
                {formatDate(e.started_at)} · {e.duration_minutes !== undefined && e.duration_minutes !== null ? formatDuration(e.duration_minutes * 60) : 'Running...'}
              </li>
            ))}
          </ul>
        </Row>
      )}
    </div>
  );
}

interface AssigneePickerProps {
  taskKey: string;
  task: TaskDetailRecord;
  editing: boolean;
  refresh(): Promise<void>;
  onError(text: string | null): void;
}

export function AssigneePicker({ taskKey: key, task, editing, refresh, onError }: AssigneePickerProps) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const scope = isProjectKey(key) && task.project_id !== undefined && task.project_id !== null ? String(task.project_id) : null;
  const people = useAssignables(scope);
  const current = `${task.assigned_first_name ?? ''} ${task.assigned_last_name ?? ''}`.trim() || '—';
  const matches = people.list.filter((p) => matchesSearch(text, p.first_name, p.last_name, p.suffix));
  const dismiss = () => {
    setOpen(false);
    setText('');
  };
  const choose = async (id: string) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    onError(null);
    try {
      await apiClient.patch(`/tasks/${realTaskId(key)}`, { assignedTo: id });
      dismiss();
      await refresh();
    } catch (err) {
      const t = taskRefusalText(err, 'Could not reassign this task.');
      if (t !== null) onError(t);
      else await refresh();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };
  const empty = people.scoped && !people.loading && matches.length === 0
    ? people.error ?? (people.list.length > 0 ? 'No match in this project.' : 'This project has no members yet.')
    : null;
  return (
    <div className="relative">
      {!editing && !open ? (
        <button type="button" className="text-left text-sm text-slate-800 hover:underline" onClick={() => setOpen(true)}>
          {current}
        </button>
      ) : (
        <input
          className="w-full rounded border border-slate-200 px-2 py-1 text-sm"
          placeholder="Search..."
          value={open ? text : current}
          onFocus={() => setOpen(true)}
          onChange={(e) => {
            setText(e.target.value);
            setOpen(true);
          }}
        />
      )}
      {open && (
        <>
          <div className="fixed inset-0 z-10" aria-hidden onClick={dismiss} data-testid="assignee-backdrop" />
          <ul className="absolute z-20 mt-1 max-h-56 w-full overflow-y-auto rounded-lg border border-slate-200 bg-white shadow-lg" aria-label="People">
            {matches.map((p) => (
              <li key={p.id}>
                <button type="button" disabled={busy} className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-slate-50 disabled:opacity-50" onClick={() => choose(p.id)}>
                  <span className="flex h-6 w-6 items-center justify-center rounded-full bg-slate-100 text-[10px] font-semibold">{initials(p.first_name, p.last_name)}</span>
                  <span className="flex-1">{personName(p)}</span>
                  {p.type === 'external_share' && <span className="text-[10px] text-slate-400">external</span>}
                </button>
              </li>
            ))}
            {empty && <li className="px-3 py-2 text-xs text-slate-500">{empty}</li>}
          </ul>
        </>
      )}
    </div>
  );
}

function CommentsTab({ comments, viewer, work }: { comments: Comment[]; viewer: unknown; work: ReturnType<typeof useCommentsAndFiles> }) {
  const { draft: text, setDraft: setText, sending, send, edit, setEdit, saveEdit, remove } = work;
  return (
    <div>
      {comments.length === 0 && <p className="py-4 text-center text-sm text-slate-500">No comments yet</p>}
      <ul className="space-y-3">
        {comments.map((c) => {
          const id = String(c.id);
          const own = viewer !== undefined && viewer !== null && String(c.employee_id) === String(viewer);
          return (
            <li key={id} className="flex gap-2" data-comment-id={id}>
              <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-indigo-100 text-[10px] font-semibold text-indigo-700">{initials(c.first_name, c.last_name)}</span>
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2 text-xs">
                  <span className="font-medium text-slate-800">{`${c.first_name ?? ''} ${c.last_name ?? ''}`.trim()}</span>
                  <span className="text-slate-400">{relativeTime(c.created_at)}</span>
                  {own && edit?.id !== id && (
                    <>
                      <button type="button" aria-label="Edit comment" onClick={() => setEdit({ id, text: c.content ?? '' })}><Pencil className="h-3 w-3 text-slate-400" /></button>
                      <button type="button" aria-label="Delete comment" onClick={() => remove(id)}><Trash2 className="h-3 w-3 text-slate-400" /></button>
                    </>
                  )}
                </div>
                {edit?.id === id ? (
                  <div className="mt-1 flex gap-1">
                    <input
                      aria-label="Edit comment text"
                      className="flex-1 rounded border border-slate-200 px-2 py-1 text-sm"
                      value={edit.text}
                      onChange={(e) => setEdit({ id, text: e.target.value })}
                      onKeyDown={(e) => {
                        if (e.key === 'Enter') void saveEdit();
                        if (e.key === 'Escape') {
                          e.stopPropagation();
                          setEdit(null);
                        }
                      }}
                    />
                    <button type="button" aria-label="Save comment" onClick={saveEdit}><Check className="h-4 w-4" /></button>
                    <button type="button" aria-label="Cancel editing" onClick={() => setEdit(null)}><X className="h-4 w-4" /></button>
                  </div>
                ) : (
                  <p className="whitespace-pre-wrap text-sm text-slate-700">{c.content}</p>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      <div className="mt-3 flex gap-1">
        <input
          className="flex-1 rounded-lg border border-slate-200 px-3 py-2 text-sm"
          placeholder="Write a comment..."
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && void send()}
        />
        <button type="button" aria-label="Send comment" disabled={text.trim() === '' || sending} className="rounded-lg bg-indigo-600 px-3 text-white disabled:opacity-50" onClick={send}>
          <Send className="h-4 w-4" />
        </button>
      </div>
    </div>
  );
}

function FilesTab({ attachments, links, uploading, onUpload }: { attachments: Attachment[]; links: Link[]; uploading: boolean; onUpload(input: HTMLInputElement): void }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <div>
      <input ref={input} type="file" className="hidden" data-testid="attachment-input" onChange={(e) => onUpload(e.currentTarget)} />
      <button type="button" disabled={uploading} className="mb-3 rounded-lg border border-slate-200 px-3 py-1.5 text-sm disabled:opacity-50" onClick={() => input.current?.click()}>
        {uploading ? 'Uploading…' : 'Upload file'}
      </button>
      {attachments.length === 0 && links.length === 0 && <p className="py-4 text-center text-sm text-slate-500">No files or links yet</p>}
      <ul className="space-y-2">
        {attachments.map((a) => {
          const mime = a.mime_type ?? '';
          const Icon = mime.startsWith('image/') ? ImageIcon : FileText;
          const colour = mime.startsWith('image/') ? 'text-sky-600' : mime.includes('pdf') ? 'text-red-600' : 'text-orange-500';
          return (
            <li key={String(a.id)} className="flex items-center gap-2 text-sm">
              <Icon className={mergeClasses('h-5 w-5', colour)} aria-hidden />
              <div className="min-w-0 flex-1">
                <a className="block truncate text-indigo-700 hover:underline" href={attachmentHref(a.file_path ?? '', API_ORIGIN)} target="_blank" rel="noopener noreferrer">
                  {a.file_name}
                </a>
                <span className="text-xs text-slate-500">{`${a.first_name ?? ''} · ${Math.round((a.file_size ?? 0) / 1024)} KB`}</span>
              </div>
            </li>
          );
        })}
        {links.map((l) => {
          const href = linkHref(l.url);
          return (
            <li key={`link-${l.id}`} className="text-sm">
              {href ? (
                <a className="text-indigo-700 hover:underline" href={href} target="_blank" rel="noopener noreferrer">{l.title || l.url}</a>
              ) : (
                <span className="text-slate-700">{l.title || l.url}</span>
              )}
              <span className="ml-2 text-xs text-slate-500">{l.first_name}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

const capitalise = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

function TimeTab({ entries, viewer }: { entries: TimeEntry[]; viewer: unknown }) {
  if (entries.length === 0) return <p className="py-4 text-center text-sm text-slate-500">No time logs yet. Start the timer to track time.</p>;
  const mine = viewerMinutes(entries, viewer) * 60;
  const all = totalMinutes(entries) * 60;
  return (
    <div>
      <ul className="space-y-2">
        {entries.map((e) => {
          const start = e.started_at ? new Date(e.started_at) : null;
          const end = e.ended_at ? new Date(e.ended_at) : null;
          const minutes = e.duration_minutes ?? (start && end ? (end.getTime() - start.getTime()) / 60_000 : 0);
          return (
            <li key={String(e.id)} className="flex items-start gap-2 text-sm">
              <div className="flex-1">
                <div className="font-medium text-slate-800">{`${e.first_name ?? ''} ${e.last_name ?? ''}`.trim()}</div>
                <div className="text-xs text-slate-500">
                  {start ? `${start.toLocaleDateString('en-US', { month: 'short', day: 'numeric' })} · ${formatClockTime(start)}` : ''}
                  {end ? ` — ${formatClockTime(end)}` : ' In Progress'}
                </div>
              </div>
              <div className="text-right">
                {end ? (
                  <div className="font-mono text-xs">{formatDuration(minutes * 60)}</div>
                ) : (
                  <div className="flex items-center gap-1 text-xs text-emerald-600"><PulseDot className="h-1.5 w-1.5 bg-emerald-500" />Running</div>
                )}
                <div className="text-[11px] text-slate-400">{capitalise(e.source || 'desktop')}</div>
              </div>
            </li>
          );
        })}
      </ul>
      <div className="mt-3 border-t border-slate-100 pt-2 text-sm">
        <div className="flex justify-between"><span>My time</span><span className="font-mono">{formatDuration(mine)}</span></div>
        {all > mine && <div className="flex justify-between"><span>Everyone on this task</span><span className="font-mono">{formatDuration(all)}</span></div>}
      </div>
    </div>
  );
}

function ActivityTab({ activity }: { activity: ActivityRow[] }) {
  if (activity.length === 0) return <p className="py-4 text-center text-sm text-slate-500">No activity yet</p>;
  return (
    <ul className="space-y-2">
      {activity.map((a) => {
        const d = describeActivity(a);
        return (
          <li key={String(a.id)} className="text-sm text-slate-700" data-activity-id={String(a.id)}>
            <p>
              <span className="font-medium">{a.first_name}</span>
              {d.kind === 'created' && ' created this task'}
              {d.kind === 'set' && <>{` set ${d.field} to `}&ldquo;{d.to}&rdquo;</>}
              {d.kind === 'cleared' && <>{` cleared ${d.field} (was `}<s>&ldquo;{d.from}&rdquo;</s>)</>}
              {d.kind === 'changed' && <>{` changed ${d.field} from `}<s>&ldquo;{d.from}&rdquo;</s>{' to '}&ldquo;{d.to}&rdquo;</>}
            </p>
            <p className="text-xs text-slate-400">{relativeTime(a.created_at)}</p>
          </li>
        );
      })}
    </ul>
  );
}
