import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDevApi, client } from '../test-support/harness.js';

let srv;
let c;
before(async () => {
  srv = await startDevApi();
  c = client(srv.base);
});
after(() => srv.close());

async function fresh(email) {
  await c.control('POST', '/reset', { history: false });
  return (await c.signIn(email ? { email } : {})).headers;
}

const api = (h, method, path, body) => c.api(method, path, { headers: h, body });

test('lists: the "my" tab holds my personal and project tasks, with their project fields', async () => {
  const h = await fresh();
  const mine = (await api(h, 'GET', '/tasks?tab=my&limit=200')).body.data;
  assert.deepEqual(mine.map((t) => t.id), ['101', '102', '103', '104']);
  const project = (await api(h, 'GET', '/tasks/project-tasks?tab=my&limit=200')).body.data;
  assert.deepEqual(project.map((t) => [t.id, t.column_name, t.is_done_column, t.project_name]), [
    ['201', 'In progress', false, 'Website'],
    ['202', 'Done', true, 'Website'],
  ]);
  const given = (await api(h, 'GET', '/tasks?tab=assigned')).body.data;
  assert.deepEqual(given, []);
});

test('timers: one at a time, the active timer names its kind, a stop records the entry', async () => {
  const h = await fresh();
  assert.equal((await api(h, 'GET', '/tasks/me/active-timer')).body.data, null);
  assert.equal((await api(h, 'POST', '/tasks/201/time-entries/start')).status, 201);
  const again = await api(h, 'POST', '/tasks/101/time-entries/start');
  assert.equal(again.status, 409);
  assert.equal(again.body.code, 'TIMER_ALREADY_RUNNING');
  const active = (await api(h, 'GET', '/tasks/me/active-timer')).body.data;
  assert.equal(active.task_id, '201');
  assert.equal(active.is_project_task, true);
  assert.equal((await api(h, 'POST', '/tasks/201/time-entries/stop')).status, 200);
  const detail = (await api(h, 'GET', '/tasks/201')).body.data;
  assert.equal(detail.time_entries.length, 1);
  assert.notEqual(detail.time_entries[0].ended_at, null);
  assert.equal((await api(h, 'POST', '/tasks/201/time-entries/stop')).body.code, 'NO_ACTIVE_TIMER');
});

test('a timer started through the control interface carries no kind', async () => {
  const h = await fresh();
  await c.control('POST', '/timers', { taskId: '101' });
  const active = (await api(h, 'GET', '/tasks/me/active-timer')).body.data;
  assert.equal(active.task_id, '101');
  assert.equal('is_project_task' in active, false);
});

const refusals = [
  { name: 'start on a task assigned to somebody else', call: ['POST', '/tasks/105/time-entries/start'], status: 403, code: 'NOT_ASSIGNEE' },
  { name: 'edit of a task created by somebody else', call: ['PATCH', '/tasks/201', { title: 'x' }], status: 403, code: 'PERMISSION_DENIED', email: 'twofa@qorva.test' },
  { name: 'a blank title', call: ['POST', '/tasks', { title: '  ' }], status: 400, code: 'VALIDATION_ERROR' },
  { name: 'start after due', call: ['POST', '/tasks', { title: 'x', startDate: '2025-03-10', dueDate: '2025-03-09' }], status: 400, code: 'VALIDATION_ERROR' },
  { name: 'an unknown task', call: ['GET', '/tasks/999'], status: 404, code: 'NOT_FOUND' },
  { name: 'withdrawal of a task not in review', call: ['POST', '/tasks/101/approval/withdraw'], status: 400, code: 'NOT_IN_REVIEW' },
  { name: 'a project task for a non-member', call: ['POST', '/projects/p1/tasks', { title: 'x', columnId: 'c1', assigneeId: 'demo-user-2' }], status: 400, code: 'VALIDATION_ERROR' },
  { name: 'another employee\'s comment edit', call: ['PATCH', '/tasks/101/comments/cm-1', { content: 'mine now' }], status: 403, code: 'PERMISSION_DENIED', comment: true },
];

for (const tc of refusals) {
  test(`refused: ${tc.name}`, async () => {
    let h = await fresh();
    if (tc.comment) {
      await api(h, 'POST', '/tasks/101/comments', { content: 'first' });
      h = (await c.signIn({ email: 'admin@qorva.test' })).headers;
    } else if (tc.email) {
      h = (await c.signIn({ email: tc.email })).headers;
      await api((await c.signIn()).headers, 'PATCH', '/tasks/201', { assignedTo: 'demo-user-2' });
    }
    const [method, path, body] = tc.call;
    const r = await api(h, method, path, body);
    assert.equal(r.status, tc.status, r.text);
    assert.equal(r.body.code, tc.code);
  });
}

test('creation: personal to myself by default, project task into its column; both listed', async () => {
  const h = await fresh();
  const personal = await api(h, 'POST', '/tasks', { title: ' Call back ', priority: 'high', dueDate: '2030-01-02' });
  assert.equal(personal.status, 201);
  assert.equal(personal.body.data.assigned_to, 'demo-user-1');
  const board = await api(h, 'POST', '/projects/p1/tasks', { title: 'Board', columnId: 'c1', assigneeId: 'demo-user-5', assigneeType: 'employee', startDate: '2030-01-01' });
  assert.equal(board.status, 201);
  assert.equal(board.body.data.column_name, 'To do');
  const given = (await api(h, 'GET', '/tasks/project-tasks?tab=assigned')).body.data;
  assert.deepEqual(given.map((t) => t.title), ['Board']);
  const me = (await api(h, 'GET', '/tasks?tab=my')).body.data;
  assert.equal(me.at(-1).title, 'Call back');
});

test('detail: status, column move, withdrawal, activity, delete', async () => {
  const h = await fresh();
  await api(h, 'PATCH', '/tasks/101', { status: 'done' });
  await api(h, 'PATCH', '/projects/p1/tasks/201', { columnId: 'c3' });
  await api(h, 'POST', '/tasks/103/approval/withdraw');
  const d101 = (await api(h, 'GET', '/tasks/101')).body.data;
  assert.equal(d101.status, 'done');
  assert.deepEqual(d101.activity[0], { ...d101.activity[0], field: 'status', old_value: 'todo', new_value: 'done' });
  assert.equal((await api(h, 'GET', '/tasks/201')).body.data.is_done_column, true);
  assert.equal((await api(h, 'GET', '/tasks/103')).body.data.status, 'in_progress');
  assert.equal((await api(h, 'DELETE', '/tasks/102')).status, 200);
  assert.equal((await api(h, 'GET', '/tasks/102')).status, 404);
});

test('comments under the board path, and a multipart attachment', async () => {
  const h = await fresh();
  const added = await api(h, 'POST', '/projects/p1/tasks/201/comments', { content: ' hi ' });
  assert.equal(added.body.data.content, 'hi');
  const id = added.body.data.id;
  await api(h, 'PATCH', `/projects/p1/tasks/201/comments/${id}`, { content: 'edited' });
  assert.equal((await api(h, 'GET', '/tasks/201')).body.data.comments[0].content, 'edited');
  assert.equal((await api(h, 'POST', '/projects/p1/tasks/101/comments', { content: 'x' })).status, 404);

  const boundary = 'XyZ';
  const raw = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="notes.txt"\r\nContent-Type: text/plain\r\n\r\nhello world\r\n--${boundary}--\r\n`;
  const up = await c.api('POST', '/projects/p1/tasks/201/attachments', { headers: { ...h, 'Content-Type': `multipart/form-data; boundary=${boundary}` }, rawBody: raw });
  assert.equal(up.status, 201, up.text);
  assert.deepEqual([up.body.data.file_name, up.body.data.file_size, up.body.data.mime_type], ['notes.txt', 11, 'text/plain']);
  const bad = await c.api('POST', '/tasks/201/attachments', { headers: { ...h, 'Content-Type': 'application/json' }, rawBody: '{}' });
  assert.equal(bad.status, 400);
  await api(h, 'DELETE', `/projects/p1/tasks/201/comments/${id}`);
  assert.deepEqual((await api(h, 'GET', '/tasks/201')).body.data.comments, []);
});

test('projects, columns, members and employees', async () => {
  const h = await fresh();
  assert.deepEqual((await api(h, 'GET', '/projects')).body.data, [{ id: 'p1', name: 'Website', key: 'WEB' }]);
  assert.equal((await api(h, 'GET', '/projects/p1/columns')).body.data.length, 3);
  assert.deepEqual((await api(h, 'GET', '/projects/p1/assignables')).body.data.map((p) => p.id), ['demo-user-1', 'demo-user-5']);
  const employees = (await api(h, 'GET', '/employees?limit=200&status=active')).body.data.employees;
  assert.ok(employees.some((e) => e.employee_code === 'EMP-001'));
  assert.ok(employees.every((e) => !String(e.id).startsWith('acme')));
});
