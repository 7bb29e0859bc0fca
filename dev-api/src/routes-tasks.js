// Tasks: personal and project tasks with their lists, the one running timer per employee, time
// entries, comments and attachments, the projects (columns and members) and the active employees.
// Timers can also be started through the control interface.
import { ApiError, ok, validationError } from './http.js';
import { isoAt } from './state.js';

// Task data lives beside the state object, so a reset (a new state) starts it afresh.
const taskData = new WeakMap();

function seed(tenant) {
  const me = `${tenant}-user-1`;
  const admin = `${tenant}-user-5`;
  const day = (offset) => isoAt(Date.now() + offset * 86400000).slice(0, 10);
  const personal = (id, fields) => ({
    id, kind: 'personal', tenant, title: '', description: null, status: 'todo', priority: 'medium', start_date: null,
    due_date: null, created_by: me, assigned_to: me, created_at: isoAt(Date.now() - 3 * 86400000), ...fields,
  });
  return {
    seq: { task: 300, comment: 0, attachment: 0, entry: 0 },
    projects: [
      {
        id: 'p1', tenant, name: 'Website', key: 'WEB', members: { [me]: 'owner', [admin]: 'admin' },
        columns: [
          { id: 'c1', name: 'To do', is_done_column: false },
          { id: 'c2', name: 'In progress', is_done_column: false },
          { id: 'c3', name: 'Done', is_done_column: true },
        ],
      },
    ],
    tasks: [
      personal('101', { title: 'Prepare the weekly report', priority: 'high', due_date: day(0) }),
      personal('102', { title: 'Update the onboarding notes', due_date: day(3) }),
      personal('103', { title: 'Expense claim for March', status: 'in_review' }),
      personal('104', { title: 'Renew the parking permit', status: 'done' }),
      personal('105', { title: 'Review the holiday rota', created_by: admin, assigned_to: admin, priority: 'low' }),
      { ...personal('201', { title: 'Fix the login page layout', priority: 'urgent', due_date: day(-2), start_date: day(-5) }), kind: 'project', project_id: 'p1', column_id: 'c2', created_by: admin },
      { ...personal('202', { title: 'Write release notes' }), kind: 'project', project_id: 'p1', column_id: 'c3' },
    ].map((t) => ({ comments: [], attachments: [], links: [], time_entries: [], activity: [], ...t })),
  };
}

export function tasksOf(state, tenant) {
  let perState = taskData.get(state);
  if (!perState) taskData.set(state, (perState = new Map()));
  if (!perState.has(tenant)) perState.set(tenant, seed(tenant));
  return perState.get(tenant);
}

const PERMISSION_DENIED = () => new ApiError(403, 'PERMISSION_DENIED', 'You do not have permission to perform this action');
const names = (state, tenant, id) => {
  const a = state.accounts.find((x) => x.tenant === tenant && x.id === id);
  return { first_name: a?.first_name ?? null, last_name: a?.last_name ?? null };
};

function findTask(data, id, kind) {
  const t = data.tasks.find((x) => x.id === id && (!kind || x.kind === kind));
  if (!t) throw new ApiError(404, 'NOT_FOUND', 'Task not found');
  return t;
}

function projectOf(data, id) {
  const p = data.projects.find((x) => x.id === id);
  if (!p) throw new ApiError(404, 'NOT_FOUND', 'Project not found');
  return p;
}

function trackedMinutes(task, userId) {
  const entries = task.time_entries.filter((e) => e.duration_minutes !== null && (!userId || e.employee_id === userId));
  return entries.reduce((s, e) => s + e.duration_minutes, 0);
}

function row(state, data, task, viewer) {
  const assignee = names(state, task.tenant, task.assigned_to);
  const out = {
    id: task.id, title: task.title, status: task.status, priority: task.priority, due_date: task.due_date,
    start_date: task.start_date, assigned_to: task.assigned_to, assigned_first_name: assignee.first_name,
    assigned_last_name: assignee.last_name, my_tracked_minutes: trackedMinutes(task, viewer),
    total_tracked_minutes: trackedMinutes(task, null), project_name: null, milestone_name: null,
  };
  if (task.kind === 'project') {
    const p = projectOf(data, task.project_id);
    const col = p.columns.find((c) => c.id === task.column_id);
    Object.assign(out, { project_id: p.id, project_name: p.name, column_id: task.column_id, column_name: col?.name ?? null, is_done_column: !!col?.is_done_column });
  }
  return out;
}

function detail(state, data, task, viewer) {
  const creator = names(state, task.tenant, task.created_by);
  const role = task.kind === 'project' ? projectOf(data, task.project_id).members[viewer] ?? null : null;
  return {
    ...row(state, data, task, viewer), description: task.description, created_at: task.created_at,
    created_by: task.created_by, reporter_id: task.created_by, viewer_employee_id: viewer, viewer_project_role: role,
    assignee_id: task.assigned_to, created_first_name: creator.first_name, created_last_name: creator.last_name,
    has_pending_dependencies: false, dependencies: [], comments: task.comments, attachments: task.attachments,
    links: task.links, time_entries: task.time_entries, activity: task.activity,
  };
}

const mayEdit = (data, task, userId) =>
  task.created_by === userId || (task.kind === 'project' && ['owner', 'admin', 'lead'].includes(projectOf(data, task.project_id).members[userId]));

function list(kind) {
  return ({ state, account, query }) => {
    const data = tasksOf(state, account.tenant);
    const tab = query.tab === 'assigned' ? 'assigned' : 'my';
    const rows = data.tasks.filter((t) => t.kind === kind && (tab === 'my' ? t.assigned_to === account.id : t.created_by === account.id && t.assigned_to !== account.id));
    const limit = Math.max(1, Math.min(500, Number(query.limit) || 50));
    return ok(rows.slice(0, limit).map((t) => row(state, data, t, account.id)));
  };
}

function logActivity(state, task, account, action, field = null, oldValue = null, newValue = null) {
  task.activity.unshift({ id: `act-${task.activity.length + 1}`, first_name: account.first_name, action, field, old_value: oldValue, new_value: newValue, created_at: isoAt(Date.now()) });
}

const isDate = (v) => v === null || (typeof v === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(v));
const PRIORITIES = ['low', 'medium', 'high', 'urgent'];

function checkFields(body, { needTitle }) {
  const problems = [];
  if (needTitle || body.title !== undefined) {
    if (typeof body.title !== 'string' || body.title.trim() === '') problems.push({ field: 'title', message: 'Title is required' });
  }
  if (body.priority !== undefined && !PRIORITIES.includes(body.priority)) problems.push({ field: 'priority', message: 'Unknown priority' });
  for (const f of ['dueDate', 'startDate']) if (body[f] !== undefined && !isDate(body[f])) problems.push({ field: f, message: 'Use YYYY-MM-DD' });
  if (body.startDate && body.dueDate && body.startDate > body.dueDate) problems.push({ field: 'startDate', message: 'The start date cannot be after the due date.' });
  if (problems.length) throw validationError(problems);
}

function createTask(state, account, body, extra) {
  const data = tasksOf(state, account.tenant);
  data.seq.task += 1;
  const task = {
    id: String(data.seq.task), kind: 'personal', tenant: account.tenant, title: body.title.trim(),
    description: typeof body.description === 'string' ? body.description : null, status: 'todo',
    priority: body.priority ?? 'medium', start_date: null, due_date: body.dueDate ?? null, created_by: account.id,
    assigned_to: account.id, created_at: isoAt(Date.now()), comments: [], attachments: [], links: [], time_entries: [], activity: [],
    ...extra,
  };
  logActivity(state, task, account, 'created');
  data.tasks.push(task);
  return ok(detail(state, data, task, account.id), {}, 201);
}

function patchTask(state, account, task, body) {
  const data = tasksOf(state, account.tenant);
  const edits = ['title', 'description', 'priority', 'startDate', 'dueDate'].filter((k) => body[k] !== undefined);
  if (edits.length && !mayEdit(data, task, account.id)) throw PERMISSION_DENIED();
  checkFields(body, { needTitle: false });
  const fieldOf = { title: 'title', description: 'description', priority: 'priority', startDate: 'start_date', dueDate: 'due_date' };
  for (const k of edits) {
    const f = fieldOf[k];
    const v = k === 'title' ? body.title.trim() : body[k];
    if (task[f] !== v) logActivity(state, task, account, 'updated', f, task[f], v);
    task[f] = v;
  }
  if (body.status !== undefined) {
    if (task.kind !== 'personal' || !['todo', 'in_progress', 'done'].includes(body.status)) throw validationError([{ field: 'status', message: 'Unknown status' }]);
    if (task.assigned_to !== account.id && !mayEdit(data, task, account.id)) throw PERMISSION_DENIED();
    logActivity(state, task, account, 'updated', 'status', task.status, body.status);
    task.status = body.status;
  }
  if (body.assignedTo !== undefined) {
    const to = String(body.assignedTo);
    if (!state.accounts.some((a) => a.tenant === account.tenant && a.id === to)) throw validationError([{ field: 'assignedTo', message: 'No such employee' }]);
    task.assigned_to = to;
  }
  return ok(detail(state, data, task, account.id));
}

// ---- timers ----

function timerOf(state, account) {
  return state.timers.find((t) => t.tenant === account.tenant && t.userId === account.id) || null;
}

function activeTimer({ state, account }) {
  const t = timerOf(state, account);
  if (!t) return ok(null);
  return ok({ task_id: t.taskId, started_at: t.started_at, ...(t.is_project_task === undefined ? {} : { is_project_task: t.is_project_task }) });
}

function start({ state, account, params }) {
  const data = tasksOf(state, account.tenant);
  const task = findTask(data, params.id);
  if (task.assigned_to !== account.id) throw new ApiError(403, 'NOT_ASSIGNEE', 'Only the assignee can track time on this task.');
  if (timerOf(state, account)) throw new ApiError(409, 'TIMER_ALREADY_RUNNING', 'Another timer is running');
  const t = { tenant: account.tenant, userId: account.id, taskId: task.id, started_at: isoAt(Date.now()), is_project_task: task.kind === 'project' };
  state.timers.push(t);
  task.time_entries.push({ id: `te-${++data.seq.entry}`, employee_id: account.id, first_name: account.first_name, last_name: account.last_name, started_at: t.started_at, ended_at: null, duration_minutes: null, source: 'desktop' });
  if (task.kind === 'personal' && task.status === 'todo') task.status = 'in_progress';
  return ok({ task_id: task.id, started_at: t.started_at }, {}, 201);
}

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
  // The task's own entry, when the task is one of the dev API's tasks.
  const task = tasksOf(state, account.tenant).tasks.find((x) => x.id === t.taskId);
  const open = task?.time_entries.find((e) => e.employee_id === account.id && e.ended_at === null);
  if (open) Object.assign(open, { ended_at: entry.stopped_at, duration_minutes: Math.round(entry.duration_seconds / 60) });
  return ok(entry);
}

// ---- comments and attachments (under /tasks/{id} or /projects/{pid}/tasks/{id}) ----

function boardTask(state, account, params) {
  const data = tasksOf(state, account.tenant);
  if (params.pid !== undefined) {
    const task = findTask(data, params.id, 'project');
    if (task.project_id !== params.pid) throw new ApiError(404, 'NOT_FOUND', 'Task not found');
    return task;
  }
  return findTask(data, params.id);
}

function addComment({ state, account, params, body }) {
  const task = boardTask(state, account, params);
  if (typeof body?.content !== 'string' || body.content.trim() === '') throw validationError([{ field: 'content', message: 'Content is required' }]);
  const data = tasksOf(state, account.tenant);
  const c = { id: `cm-${++data.seq.comment}`, employee_id: account.id, first_name: account.first_name, last_name: account.last_name, content: body.content.trim(), created_at: isoAt(Date.now()) };
  task.comments.push(c);
  return ok(c, {}, 201);
}

function ownComment(state, account, params) {
  const task = boardTask(state, account, params);
  const c = task.comments.find((x) => x.id === params.cid);
  if (!c) throw new ApiError(404, 'NOT_FOUND', 'Comment not found');
  if (c.employee_id !== account.id) throw PERMISSION_DENIED();
  return { task, c };
}

function editComment({ state, account, params, body }) {
  const { c } = ownComment(state, account, params);
  if (typeof body?.content !== 'string' || body.content.trim() === '') throw validationError([{ field: 'content', message: 'Content is required' }]);
  c.content = body.content.trim();
  return ok(c);
}

function deleteComment({ state, account, params }) {
  const { task, c } = ownComment(state, account, params);
  task.comments = task.comments.filter((x) => x !== c);
  return ok({ deleted: true });
}

// The first file part of a multipart body: its file name, type and size in bytes.
function firstFilePart(raw, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return null;
  const boundary = Buffer.from(`--${m[1] || m[2]}`);
  let at = raw.indexOf(boundary);
  while (at >= 0) {
    const headEnd = raw.indexOf('\r\n\r\n', at);
    if (headEnd < 0) return null;
    const head = raw.subarray(at + boundary.length, headEnd).toString('utf8');
    const next = raw.indexOf(boundary, headEnd);
    if (next < 0) return null;
    const name = /name="([^"]*)"/i.exec(head)?.[1];
    const fileName = /filename="([^"]*)"/i.exec(head)?.[1];
    if (name === 'file' && fileName !== undefined) {
      const type = /content-type:\s*([^\r\n]+)/i.exec(head)?.[1]?.trim() || 'application/octet-stream';
      return { fileName, type, size: next - 2 - (headEnd + 4) };
    }
    at = next;
  }
  return null;
}

function addAttachment({ state, account, params, raw, headers }) {
  const task = boardTask(state, account, params);
  const part = firstFilePart(raw, headers['content-type']);
  if (!part) throw validationError([{ field: 'file', message: 'A multipart field "file" is required' }]);
  const data = tasksOf(state, account.tenant);
  const id = `at-${++data.seq.attachment}`;
  const a = { id, file_name: part.fileName, file_path: `/uploads/${id}/${encodeURIComponent(part.fileName)}`, file_size: part.size, mime_type: part.type, first_name: account.first_name };
  task.attachments.push(a);
  return ok(a, {}, 201);
}

// ---- handlers ----

const t = (h) => ({ auth: true, ...h });
const onTask = (fn) => ({ state, account, params, body }) => fn(state, account, findTask(tasksOf(state, account.tenant), params.id), body);

export const taskRoutes = [
  // The id segment may be empty: a stop of the key "project:" alone arrives as "/tasks//time-entries/stop".
  t({ method: 'POST', path: /^\/tasks\/([^/]*)\/time-entries\/stop$/, params: ['id'], handler: stop }),
  t({ method: 'POST', path: /^\/tasks\/([^/]+)\/time-entries\/start$/, params: ['id'], handler: start }),
  t({ method: 'GET', path: '/tasks/me/active-timer', handler: activeTimer }),
  t({ method: 'GET', path: '/tasks', handler: list('personal') }),
  t({ method: 'GET', path: '/tasks/project-tasks', handler: list('project') }),
  t({
    method: 'POST', path: '/tasks',
    handler: ({ state, account, body }) => {
      checkFields(body || {}, { needTitle: true });
      const to = body.assignedTo === undefined ? account.id : String(body.assignedTo);
      return createTask(state, account, body, { assigned_to: to });
    },
  }),
  t({ method: 'GET', path: /^\/tasks\/([^/]+)$/, params: ['id'], handler: onTask((state, account, task) => ok(detail(state, tasksOf(state, account.tenant), task, account.id))) }),
  t({ method: 'PATCH', path: /^\/tasks\/([^/]+)$/, params: ['id'], handler: onTask((state, account, task, body) => patchTask(state, account, task, body || {})) }),
  t({
    method: 'DELETE', path: /^\/tasks\/([^/]+)$/, params: ['id'],
    handler: onTask((state, account, task) => {
      const data = tasksOf(state, account.tenant);
      if (!mayEdit(data, task, account.id)) throw PERMISSION_DENIED();
      data.tasks = data.tasks.filter((x) => x !== task);
      return ok({ deleted: true });
    }),
  }),
  t({
    method: 'POST', path: /^\/tasks\/([^/]+)\/approval\/withdraw$/, params: ['id'],
    handler: onTask((state, account, task) => {
      if (task.status !== 'in_review') throw new ApiError(400, 'NOT_IN_REVIEW', 'This task is not waiting for approval');
      task.status = 'in_progress';
      return ok(detail(state, tasksOf(state, account.tenant), task, account.id));
    }),
  }),
  ...['', '/projects/([^/]+)'].flatMap((prefix) => {
    const names = prefix ? ['pid', 'id'] : ['id'];
    const base = `^${prefix}\\/tasks\\/([^/]+)`;
    return [
      t({ method: 'POST', path: new RegExp(`${base}/comments$`), params: names, handler: addComment }),
      t({ method: 'PATCH', path: new RegExp(`${base}/comments/([^/]+)$`), params: [...names, 'cid'], handler: editComment }),
      t({ method: 'DELETE', path: new RegExp(`${base}/comments/([^/]+)$`), params: [...names, 'cid'], handler: deleteComment }),
      t({ method: 'POST', path: new RegExp(`${base}/attachments$`), params: names, raw: true, handler: addAttachment }),
    ];
  }),
  t({
    method: 'GET', path: '/projects',
    handler: ({ state, account }) => ok(tasksOf(state, account.tenant).projects.filter((p) => p.members[account.id]).map(({ id, name, key }) => ({ id, name, key }))),
  }),
  t({ method: 'GET', path: /^\/projects\/([^/]+)\/columns$/, params: ['pid'], handler: ({ state, account, params }) => ok(projectOf(tasksOf(state, account.tenant), params.pid).columns) }),
  t({
    method: 'GET', path: /^\/projects\/([^/]+)\/assignables$/, params: ['pid'],
    handler: ({ state, account, params }) => {
      const p = projectOf(tasksOf(state, account.tenant), params.pid);
      return ok(Object.keys(p.members).map((id) => {
        const a = state.accounts.find((x) => x.tenant === account.tenant && x.id === id);
        return { id, first_name: a?.first_name ?? '', last_name: a?.last_name ?? '', label_suffix: a?.employee_code ?? null, type: 'employee' };
      }));
    },
  }),
  t({
    method: 'POST', path: /^\/projects\/([^/]+)\/tasks$/, params: ['pid'],
    handler: ({ state, account, params, body }) => {
      const p = projectOf(tasksOf(state, account.tenant), params.pid);
      checkFields(body || {}, { needTitle: true });
      if (!p.columns.some((c) => c.id === body.columnId)) throw validationError([{ field: 'columnId', message: 'Unknown column' }]);
      const to = body.assigneeId === undefined ? account.id : String(body.assigneeId);
      if (!p.members[to]) throw validationError([{ field: 'assigneeId', message: 'Not a member of this project' }]);
      return createTask(state, account, body, { kind: 'project', project_id: p.id, column_id: body.columnId, assigned_to: to, start_date: body.startDate ?? null });
    },
  }),
  t({
    method: 'PATCH', path: /^\/projects\/([^/]+)\/tasks\/([^/]+)$/, params: ['pid', 'id'],
    handler: ({ state, account, params, body }) => {
      const data = tasksOf(state, account.tenant);
      const task = boardTask(state, account, params);
      const p = projectOf(data, task.project_id);
      if (!p.columns.some((c) => c.id === body?.columnId)) throw validationError([{ field: 'columnId', message: 'Unknown column' }]);
      if (!p.members[account.id]) throw PERMISSION_DENIED();
      task.column_id = body.columnId;
      return ok(detail(state, data, task, account.id));
    },
  }),
  t({
    method: 'GET', path: '/employees',
    handler: ({ state, account, query }) => {
      const limit = Math.max(1, Math.min(500, Number(query.limit) || 50));
      const rows = state.accounts
        .filter((a) => a.tenant === account.tenant)
        .slice(0, limit)
        .map((a) => ({ id: a.id, first_name: a.first_name, last_name: a.last_name, employee_code: a.employee_code }));
      return ok({ employees: rows });
    },
  }),
];
