import { useCallback, useEffect, useRef, useState } from 'react';
import { AxiosError } from 'axios';
import { X } from 'lucide-react';
import apiClient from '../api/client';
import { mergeClasses } from '../lib/cn';
import { initials, matchesSearch } from './rules';
import { personName, useAssignables, useSelf, type AssignablePerson } from './assignables';
import { Sheet, useOutsidePress } from './Sheet';
import { DateField } from './DateField';

// The form that creates a personal task, or a task on the board of one of the employee's projects.

interface Project {
  id: string | number;
  name: string;
  key?: string | null;
}

export interface Column {
  id: string | number;
  name: string;
  is_done_column?: boolean | null;
}

export const PRIORITIES = [
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Medium' },
  { value: 'high', label: 'High' },
  { value: 'urgent', label: 'Urgent' },
] as const;

export const DATE_ORDER_ERROR = 'The start date cannot be after the due date.';

/** The column a new task goes to: the first that is not a done column, else the first. */
export function defaultColumn(columns: Column[]): Column | null {
  return columns.find((c) => c.is_done_column !== true) ?? columns[0] ?? null;
}

export function listOf<T>(reply: { data: unknown }): T[] {
  const rows = (reply.data as { data?: unknown } | null)?.data;
  return Array.isArray(rows) ? (rows as T[]) : [];
}

export function replyMessage(err: unknown): string | null {
  const msg = err instanceof AxiosError ? (err.response?.data as { message?: unknown } | undefined)?.message : undefined;
  return typeof msg === 'string' && msg !== '' ? msg : null;
}

interface CreateTaskFormProps {
  onClose(): void;
  onCreated(): void;
  defaultTitle?: string;
}

export function CreateTaskForm({ onClose, onCreated, defaultTitle }: CreateTaskFormProps) {
  const self = useSelf();
  const [title, setTitle] = useState(defaultTitle ?? '');
  const [description, setDescription] = useState('');
  const [priority, setPriority] = useState<string>('medium');
  const [startDate, setStartDate] = useState('');
  const [dueDate, setDueDate] = useState('');
  const [projects, setProjects] = useState<Project[]>([]);
  const [project, setProject] = useState<Project | null>(null);
  const [columns, setColumns] = useState<Column[]>([]);
  const [columnId, setColumnId] = useState<string>('');
  // The chosen project's columns are on their way: a creation now would become a personal task.
  const [columnsLoading, setColumnsLoading] = useState(false);
  const [assignee, setAssignee] = useState<AssignablePerson | null>(null);
  const [assigneeId, setAssigneeId] = useState<string | null>(self.id);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const titleRef = useRef<HTMLInputElement>(null);

  const people = useAssignables(project ? String(project.id) : null);

  useEffect(() => {
    titleRef.current?.focus();
    apiClient
      .get('/projects')
      .then((r) => setProjects(listOf<Project>(r)))
      .catch(() => setProjects([]));
  }, []);

  useEffect(() => {
    setColumns([]);
    setColumnId('');
    setColumnsLoading(!!project);
    if (!project) return;
    let current = true;
    apiClient
      .get(`/projects/${encodeURIComponent(String(project.id))}/columns`)
      .then((r) => {
        if (!current) return;
        const cols = listOf<Column>(r);
        setColumns(cols);
        const first = defaultColumn(cols);
        setColumnId(first ? String(first.id) : '');
      })
      .catch(() => undefined)
      .finally(() => current && setColumnsLoading(false));
    return () => {
      current = false;
    };
  }, [project]);

  // A scoped list that does not hold the chosen person clears the choice, and so does a list
  // that failed to load: nobody can say whether the choice is a member.
  useEffect(() => {
    if (!people.scoped || people.loading) return;
    if (assigneeId !== null && (people.error !== null || !people.list.some((p) => p.id === assigneeId))) {
      setAssigneeId(null);
      setAssignee(null);
    }
  }, [people.scoped, people.loading, people.error, people.list, assigneeId]);

  const create = async () => {
    if (title.trim() === '' || saving || columnsLoading) return;
    if (startDate && dueDate && startDate > dueDate) {
      setError(DATE_ORDER_ERROR);
      return;
    }
    setSaving(true);
    setError(null);
    const chosen = assigneeId ?? self.id;
    const desc = description.trim();
    try {
      if (project && columnId) {
        await apiClient.post(`/projects/${encodeURIComponent(String(project.id))}/tasks`, {
          title: title.trim(),
          ...(desc ? { description: desc } : {}),
          columnId,
          priority,
          ...(startDate ? { startDate } : {}),
          ...(dueDate ? { dueDate } : {}),
          ...(chosen ? { assigneeId: chosen, assigneeType: assignee?.type ?? 'employee' } : {}),
        });
      } else {
        await apiClient.post('/tasks', {
          title: title.trim(),
          ...(desc ? { description: desc } : {}),
          priority,
          ...(dueDate ? { dueDate } : {}),
          ...(chosen ? { assignedTo: chosen } : {}),
        });
      }
      onCreated();
      onClose();
    } catch (err) {
      setError(replyMessage(err) ?? 'Could not create the task. Please try again.');
    } finally {
      setSaving(false);
    }
  };

  const label = 'mb-1 block text-xs font-medium text-slate-600';
  const field = 'w-full rounded-lg border border-slate-200 px-3 py-2 text-sm outline-none focus:border-indigo-400';

  return (
    <Sheet title="New task" onClose={onClose} holdOpen={saving}>
      <div className="space-y-3">
        <div>
          <label className={label} htmlFor="task-title">Title</label>
          <input id="task-title" ref={titleRef} className={field} placeholder="Task title" value={title} onChange={(e) => setTitle(e.target.value)} />
        </div>
        <div>
          <label className={label} htmlFor="task-description">Description</label>
          <textarea id="task-description" rows={3} className={field} placeholder="Add details" value={description} onChange={(e) => setDescription(e.target.value)} />
        </div>
        <ProjectPicker
          projects={projects}
          project={project}
          onChoose={(p) => {
            setProject(p);
            // The start date belongs to a project task: without the project it is neither shown
            // nor sent, so it goes with it, and so does a message about it.
            if (!p) {
              setStartDate('');
              setError((e) => (e === DATE_ORDER_ERROR ? null : e));
            }
          }}
        />
        {project && columns.length > 1 && (
          <div>
            <label className={label} htmlFor="task-column">Column</label>
            <select id="task-column" className={field} value={columnId} onChange={(e) => setColumnId(e.target.value)}>
              {columns.map((c) => (
                <option key={String(c.id)} value={String(c.id)}>{c.name}</option>
              ))}
            </select>
          </div>
        )}
        <PersonPicker
          people={people}
          selfId={self.id}
          selfFirstName={self.firstName}
          chosenId={assigneeId}
          chosen={assignee}
          onChoose={(p) => {
            setAssignee(p);
            setAssigneeId(p ? p.id : null);
          }}
        />
        <div>
          <span className={label}>Priority</span>
          <div className="flex gap-1">
            {PRIORITIES.map((p) => (
              <button
                key={p.value}
                type="button"
                aria-pressed={priority === p.value}
                onClick={() => setPriority(p.value)}
                className={mergeClasses('flex-1 rounded-lg border px-2 py-1.5 text-xs', priority === p.value ? 'border-indigo-500 bg-indigo-50 text-indigo-700' : 'border-slate-200 text-slate-600')}
              >
                {p.label}
              </button>
            ))}
          </div>
        </div>
        <div className="flex gap-2">
          {project && (
            <div className="flex-1">
              <label className={label} htmlFor="task-start">Start date</label>
              <DateField id="task-start" className={field} value={startDate} onChange={(e) => setStartDate(e.target.value)} />
            </div>
          )}
          <div className="flex-1">
            <label className={label} htmlFor="task-due">Due date · optional</label>
            <DateField id="task-due" className={field} value={dueDate} onChange={(e) => setDueDate(e.target.value)} />
          </div>
        </div>
        {error && <div className="rounded-lg bg-red-50 px-3 py-2 text-sm text-red-700" role="alert">{error}</div>}
        <div className="flex justify-end gap-2 pb-2">
          <button type="button" className="rounded-lg px-3 py-2 text-sm text-slate-600 hover:bg-slate-100" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="rounded-lg bg-indigo-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-50" disabled={title.trim() === '' || saving || columnsLoading} onClick={create}>
            {saving ? 'Creating…' : 'Create task'}
          </button>
        </div>
      </div>
    </Sheet>
  );
}

/** A picker's typed text and open state: a press outside closes it, opening scrolls it into view. */
function usePicker() {
  const [text, setText] = useState('');
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(open, ref, close);
  useEffect(() => {
    if (!open) return;
    const t = setTimeout(() => ref.current?.scrollIntoView?.({ block: 'nearest' }), 30);
    return () => clearTimeout(t);
  }, [open]);
  return { text, setText, open, setOpen, ref };
}

const MAX_PROJECTS = 8;

function ProjectPicker({ projects, project, onChoose }: { projects: Project[]; project: Project | null; onChoose(p: Project | null): void }) {
  const { text, setText, open, setOpen, ref } = usePicker();
  const needle = text.trim().toLowerCase();
  const matches = projects
    .filter((p) => needle === '' || p.name.toLowerCase().includes(needle) || (p.key ?? '').toLowerCase().includes(needle))
    .slice(0, MAX_PROJECTS);
  return (
    <div ref={ref} className="relative">
      <span className="mb-1 block text-xs font-medium text-slate-600">Project · optional</span>
      {project ? (
        <div className="flex items-center gap-2 rounded-lg border border-slate-200 px-3 py-2 text-sm">
          <span className="flex-1">{project.name}</span>
          {project.key && <span className="text-xs text-slate-400">{project.key}</span>}
          <button type="button" aria-label="Clear project" onClick={() => { onChoose(null); setText(''); }} className="text-slate-400 hover:text-slate-600">
            <X className="h-4 w-4" />
          </button>
        </div>
      ) : (
        <input
          className="w-full rounded-lg border border-slate-200 px-3 py-2 text-sm outline-none focus:border-indigo-400"
          placeholder="Select project"
          value={text}
          onFocus={() => setOpen(true)}
          onChange={(e) => { setText(e.target.value); setOpen(true); }}
        />
      )}
      {!project && open && matches.length > 0 && (
        <ul className="absolute z-10 mt-1 max-h-56 w-full overflow-y-auto rounded-lg border border-slate-200 bg-white shadow-lg" role="listbox" aria-label="Projects">
          {matches.map((p) => (
            <li key={String(p.id)}>
              <button type="button" role="option" aria-selected={false} className="flex w-full justify-between px-3 py-2 text-left text-sm hover:bg-slate-50" onClick={() => { onChoose(p); setText(''); setOpen(false); }}>
                <span>{p.name}</span>
                {p.key && <span className="text-xs text-slate-400">{p.key}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

interface PersonPickerProps {
  people: ReturnType<typeof useAssignables>;
  selfId: string | null;
  selfFirstName: string;
  chosenId: string | null;
  chosen: AssignablePerson | null;
  onChoose(p: AssignablePerson | null): void;
}

function PersonPicker({ people, selfId, selfFirstName, chosenId, chosen, onChoose }: PersonPickerProps) {
  const { text, setText, open, setOpen, ref } = usePicker();
  const person = chosen ?? people.list.find((p) => p.id === chosenId) ?? null;
  const isSelf = chosenId !== null && chosenId === selfId;
  const shown = isSelf ? (selfFirstName ? `Me (${selfFirstName})` : 'Me') : person ? personName(person) : chosenId ?? '';
  const matches = people.list.filter((p) => matchesSearch(text, p.first_name, p.last_name, p.suffix));
  return (
    <div ref={ref} className="relative">
      <span className="mb-1 block text-xs font-medium text-slate-600">Assign to{people.scoped ? ' · project members only' : ''}</span>
      {chosenId !== null ? (
        <div className="flex items-center gap-2 rounded-lg border border-slate-200 px-3 py-2 text-sm">
          <span className="flex h-6 w-6 items-center justify-center rounded-full bg-indigo-100 text-[10px] font-semibold text-indigo-700">
            {initials(person?.first_name ?? selfFirstName, person?.last_name)}
          </span>
          <span className="flex-1">{shown}</span>
          <button type="button" aria-label="Clear assignee" onClick={() => { onChoose(null); setText(''); }} className="text-slate-400 hover:text-slate-600">
            <X className="h-4 w-4" />
          </button>
        </div>
      ) : (
        <input
          className="w-full rounded-lg border border-slate-200 px-3 py-2 text-sm outline-none focus:border-indigo-400"
          placeholder={people.scoped ? 'Search project members' : 'Search team member'}
          value={text}
          onFocus={() => setOpen(true)}
          onChange={(e) => { setText(e.target.value); setOpen(true); }}
        />
      )}
      {chosenId === null && open && matches.length > 0 && (
        <ul className="absolute z-10 mt-1 max-h-56 w-full overflow-y-auto rounded-lg border border-slate-200 bg-white shadow-lg" role="listbox" aria-label="People">
          {matches.map((p) => (
            <li key={p.id}>
              <button type="button" role="option" aria-selected={false} className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-slate-50" onClick={() => { onChoose(p); setText(''); setOpen(false); }}>
                <span className="flex h-6 w-6 items-center justify-center rounded-full bg-slate-100 text-[10px] font-semibold">{initials(p.first_name, p.last_name)}</span>
                <span className="flex-1">
                  <span className="block">{personName(p)}</span>
                  {(p.suffix || p.type === 'external_share') && (
                    <span className="block text-xs text-slate-400">{`${p.suffix ?? ''}${p.type === 'external_share' ? ' · external' : ''}`}</span>
                  )}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {people.scoped && chosenId === null && (
        <p className="mt-1 text-xs text-slate-500">
          {people.loading
            ? 'Loading the project’s people…'
            : people.error ?? (people.list.length === 0 ? 'This project has no members yet. Add them on the project board first.' : null)}
        </p>
      )}
    </div>
  );
}
