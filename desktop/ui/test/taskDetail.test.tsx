import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { TaskDetail } from '../src/tasks/TaskDetail';
import { useTaskTimerStore, resetTaskTimerModuleState } from '../src/stores/taskTimer';
import { API_ORIGIN } from '../src/api/config';
import { apiPath, deferred, fail, ok, serve, signedIn, type Route } from './helpers';
import type { FakeHttpReply } from '../src/shell/fake';

const base = {
  id: '7',
  title: 'Fix login',
  status: 'todo',
  priority: 'high',
  viewer_employee_id: 'e1',
  created_by: 'e1',
  assigned_to: 'e1',
  assigned_first_name: 'Sam',
  assigned_last_name: 'Me',
};

function service(task: Record<string, unknown>, routes: Record<string, Route | FakeHttpReply> = {}) {
  fake.http(serve({
    'GET /tasks/7': ok({ ...base, ...task }),
    'GET /tasks': ok([]),
    'GET /tasks/project-tasks': ok([]),
    'GET /projects/p1/columns': ok([{ id: 'c1', name: 'To do' }, { id: 'c2', name: 'Review' }]),
    'GET /projects/p1/assignables': ok([]),
    ...routes,
  }));
}

async function openSheet(key = '7') {
  const onClose = vi.fn();
  render(<TaskDetail taskKey={key} onClose={onClose} />);
  await screen.findByText('Fix login');
  return onClose;
}

const requests = (method: string, path: string) => fake.requests.filter((r) => r.method === method && apiPath(r) === path);

beforeEach(() => {
  resetTaskTimerModuleState();
  signedIn();
});

describe('task detail', () => {
  it.each([
    ['another assignee', { assigned_to: 'e9' }, 'Only the assignee can track time on this task.'],
    ['one pending dependency', { has_pending_dependencies: true, dependencies: [{ id: 1, depends_on_is_done: false, depends_on_title: 'Schema', depends_on_task_number: 12, depends_on_column_name: 'Doing' }] }, 'You cannot start this task because some dependent tasks are still pending.'],
  ])('with %s the timer cannot start', async (_n, task, reason) => {
    service(task);
    await openSheet();
    const start = screen.getByRole('button', { name: 'Start Timer' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    expect(start.title).toBe(reason);
    if ('dependencies' in task) {
      expect(screen.getByText('Complete this dependent task first:')).toBeTruthy();
      expect(screen.getByText(/#12 · Schema \(Doing\)/)).toBeTruthy();
    }
  });

  it('shows a description without its script or handlers', async () => {
    service({ description: '<p onmouseover="window.hacked=1">Hello <em>team</em></p><script>window.hacked=2</script><img src="x" onerror="window.hacked=3">' });
    await openSheet();
    const p = screen.getByText('Hello', { exact: false });
    expect(p.outerHTML).toBe('<p>Hello <em>team</em></p>');
    expect(document.querySelector('script, img')).toBeNull();
  });

  it('setting Done leaves the running timer running; a failed status change puts the old one back with its text', async () => {
    useTaskTimerStore.setState({ activeTaskId: '7', activeTimerStart: Date.now() });
    service({}, { 'PATCH /tasks/7': ok({}) });
    await openSheet();
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'done' } });
    await waitFor(() => expect(requests('PATCH', '/tasks/7')).toHaveLength(1));
    expect(requests('PATCH', '/tasks/7')[0].bodyJson()).toEqual({ status: 'done' });
    expect(requests('POST', '/tasks/7/time-entries/stop')).toHaveLength(0);
    expect(useTaskTimerStore.getState().activeTaskId).toBe('7');

    service({}, { 'PATCH /tasks/7': fail(409, 'LOCKED', 'Task is locked') });
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'in_progress' } });
    expect(await screen.findByText('Task is locked')).toBeTruthy();
    expect((screen.getByLabelText('Status') as HTMLSelectElement).value).toBe('todo');
  });

  it.each([
    ['Start', null, 'POST /tasks/7/time-entries/start', 'Stop'],
    ['Stop', '7', 'POST /tasks/7/time-entries/stop', 'Start Timer'],
    ['Complete', '7', 'POST /tasks/7/time-entries/stop', null],
  ])('after %s in the timer panel the sheet reads the task again', async (button, running, call, after) => {
    useTaskTimerStore.setState({ activeTaskId: running, activeTimerStart: running ? Date.now() : null });
    let status = 'todo';
    let entries: unknown[] = [];
    service({}, {
      'GET /tasks/7': () => ok({ ...base, status, time_entries: entries }),
      [call]: () => {
        entries = [{ id: 1, employee_id: 'e1', first_name: 'Sam', started_at: '2025-03-04T09:00:00Z', ended_at: running ? '2025-03-04T09:30:00Z' : null, duration_minutes: running ? 30 : null }];
        status = 'in_progress';
        return ok({});
      },
      'PATCH /tasks/7': () => ((status = 'done'), ok({})),
    });
    await openSheet();
    fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${button}`) }));
    await waitFor(() => expect(requests('GET', '/tasks/7')).toHaveLength(2));
    await waitFor(() => expect(screen.getByRole('button', { name: /^Time/ }).textContent).toBe('Time1'));
    if (after) expect(screen.getByRole('button', { name: new RegExp(`^${after}`) })).toBeTruthy();
    else await waitFor(() => expect(screen.queryByRole('button', { name: /^Start Timer/ })).toBeNull()); // done: no panel
  });

  it('a column move reads the task again, whether the move went through or not', async () => {
    let column = 'c1';
    let refuse = false;
    service({}, {
      'GET /tasks/7': () => ok({ ...base, project_id: 'p1', column_id: column, column_name: column === 'c1' ? 'To do' : 'Review', status: column === 'c2' ? 'in_review' : 'todo' }),
      'PATCH /projects/p1/tasks/7': (req) => {
        if (refuse) return fail(500, 'X', 'x');
        column = (req.bodyJson() as { columnId: string }).columnId;
        return ok({});
      },
    });
    await openSheet('project:7');
    await waitFor(() => expect(screen.getAllByRole('option')).toHaveLength(2));
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'c2' } });
    await waitFor(() => expect(requests('GET', '/tasks/7')).toHaveLength(2));
    refuse = true;
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'c1' } });
    await waitFor(() => expect(requests('GET', '/tasks/7')).toHaveLength(3));
    expect((screen.getByLabelText('Status') as HTMLSelectElement).value).toBe('c2');
  });

  it('a failed column move puts the selector back on the previous column', async () => {
    service({ project_id: 'p1', column_id: 'c1', column_name: 'To do' }, { 'PATCH /projects/p1/tasks/7': fail(500, 'X', 'x') });
    await openSheet('project:7');
    await waitFor(() => expect(screen.getAllByRole('option')).toHaveLength(2));
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'c2' } });
    await waitFor(() => expect(requests('PATCH', '/projects/p1/tasks/7')).toHaveLength(1));
    await waitFor(() => expect((screen.getByLabelText('Status') as HTMLSelectElement).value).toBe('c1'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('comments: own ones can be edited and deleted, others not; sending posts under the board path', async () => {
    const comments = [
      { id: 'm1', employee_id: 'e1', first_name: 'Sam', last_name: 'Me', content: 'mine', created_at: new Date().toISOString() },
      { id: 'm2', employee_id: 'e2', first_name: 'Ana', last_name: 'Lee', content: 'theirs', created_at: new Date().toISOString() },
    ];
    service({ project_id: 'p1', comments }, {
      'POST /projects/p1/tasks/7/comments': ok({}),
      'PATCH /projects/p1/tasks/7/comments/m1': ok({}),
    });
    await openSheet('project:7');
    fireEvent.click(screen.getByRole('button', { name: /Comments/ }));
    expect(screen.getAllByRole('button', { name: 'Edit comment' })).toHaveLength(1);
    expect(screen.getAllByRole('button', { name: 'Delete comment' })).toHaveLength(1);

    fireEvent.click(screen.getByRole('button', { name: 'Edit comment' }));
    const field = screen.getByLabelText('Edit comment text');
    fireEvent.change(field, { target: { value: ' changed ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(requests('PATCH', '/projects/p1/tasks/7/comments/m1')).toHaveLength(1));
    expect(requests('PATCH', '/projects/p1/tasks/7/comments/m1')[0].bodyJson()).toEqual({ content: 'changed' });

    fireEvent.change(screen.getByPlaceholderText('Write a comment...'), { target: { value: ' hello ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send comment' }));
    await waitFor(() => expect((screen.getByPlaceholderText('Write a comment...') as HTMLInputElement).value).toBe(''));
    expect(requests('POST', '/projects/p1/tasks/7/comments')[0].bodyJson()).toEqual({ content: 'hello' });
  });

  it('a failed comment keeps the text', async () => {
    service({}, { 'POST /tasks/7/comments': fail(500, 'X', 'x') });
    await openSheet();
    fireEvent.click(screen.getByRole('button', { name: /Comments/ }));
    fireEvent.change(screen.getByPlaceholderText('Write a comment...'), { target: { value: 'keep me' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send comment' }));
    await waitFor(() => expect(requests('POST', '/tasks/7/comments')).toHaveLength(1));
    expect((screen.getByPlaceholderText('Write a comment...') as HTMLInputElement).value).toBe('keep me');
  });

  it('uploads the chosen file whole as a multipart form and links attachments', async () => {
    service({
      attachments: [
        { id: 'a1', file_name: 'brief.pdf', file_path: '/files/brief.pdf', file_size: 2048, mime_type: 'application/pdf', first_name: 'Ana' },
        { id: 'a2', file_name: 'pic.png', file_path: 'https://cdn.test/pic.png', file_size: 512, mime_type: 'image/png', first_name: 'Bo' },
      ],
    }, { 'POST /tasks/7/attachments': ok({}) });
    await openSheet();
    fireEvent.click(screen.getByRole('button', { name: /Files/ }));
    expect(screen.getByText('brief.pdf').getAttribute('href')).toBe(`${API_ORIGIN}/files/brief.pdf`);
    expect(screen.getByText('pic.png').getAttribute('href')).toBe('https://cdn.test/pic.png');
    expect(screen.getByText('Ana · 2 KB')).toBeTruthy();

    const file = new File([new Uint8Array([1, 2, 3, 250])], 'notes.bin', { type: 'application/octet-stream' });
    fireEvent.change(screen.getByTestId('attachment-input'), { target: { files: [file] } });
    await waitFor(() => expect(requests('POST', '/tasks/7/attachments')).toHaveLength(1));
    const sent = requests('POST', '/tasks/7/attachments')[0];
    expect(sent.header('content-type')).toMatch(/^multipart\/form-data; boundary=/);
    const bytes = sent.bodyBytes()!;
    const text = new TextDecoder('latin1').decode(bytes);
    expect(text).toContain('name="file"; filename="notes.bin"');
    expect(text).toContain('\x01\x02\x03\xfa');
  });

  it('link rows open only http and https addresses', async () => {
    service({
      links: [
        { id: 1, url: 'https://docs.test/plan', title: 'Plan', first_name: 'Ana' },
        { id: 2, url: 'javascript:alert(1)', title: 'Click me', first_name: 'Bo' },
        { id: 3, url: 'file:///etc/passwd', title: '', first_name: 'Cy' },
      ],
    });
    await openSheet();
    fireEvent.click(screen.getByRole('button', { name: /Files/ }));
    expect(screen.getByText('Plan').getAttribute('href')).toBe('https://docs.test/plan');
    expect(screen.getByText('Click me').closest('a')).toBeNull();
    expect(screen.getByText('file:///etc/passwd').closest('a')).toBeNull();
  });

  it('the Time tab shows Everyone only when others tracked time too', async () => {
    const entries = [
      { id: 1, employee_id: 'e1', first_name: 'Sam', started_at: '2025-03-04T09:00:00Z', ended_at: '2025-03-04T10:30:00Z', duration_minutes: 90 },
      { id: 2, employee_id: 'e2', first_name: 'Ana', started_at: '2025-03-04T11:00:00Z', ended_at: '2025-03-04T11:30:00Z', duration_minutes: 30, source: 'web' },
    ];
    service({ time_entries: entries });
    await openSheet();
    fireEvent.click(screen.getByRole('button', { name: /^Time/ }));
    expect(screen.getByText('My time').nextSibling?.textContent).toBe('1h 30m');
    expect(screen.getByText('Everyone on this task').nextSibling?.textContent).toBe('2h 00m');
    expect(screen.getByText('Web')).toBeTruthy();
  });

  it('edits are refused with a blank title; withdrawal refreshes the task', async () => {
    service({ status: 'in_review' }, { 'POST /tasks/7/approval/withdraw': ok({}) });
    await openSheet();
    fireEvent.click(screen.getByRole('button', { name: 'Withdraw' }));
    await waitFor(() => expect(requests('POST', '/tasks/7/approval/withdraw')).toHaveLength(1));
    await waitFor(() => expect(requests('GET', '/tasks/7').length).toBeGreaterThanOrEqual(2));

    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: '  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByText('A task needs a title.')).toBeTruthy();
    expect(requests('PATCH', '/tasks/7')).toHaveLength(0);
  });

  it.each([
    { name: 'a personal task ignores the start date it neither shows nor sends', key: '7', path: '/tasks/7', sent: { dueDate: '2025-03-01' }, error: null },
    { name: 'a project task checks and sends its start date', key: 'project:7', path: '/tasks/7', sent: null, error: 'The start date cannot be after the due date.' },
  ])('$name', async ({ key, path, sent, error }) => {
    service({ start_date: '2025-03-10T00:00:00.000Z', due_date: '2025-03-20', project_id: 'p1' }, { 'PATCH /tasks/7': ok({}) });
    await openSheet(key);
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    expect(screen.queryByLabelText('Start date') !== null).toBe(key !== '7');
    fireEvent.change(screen.getByLabelText('Due date'), { target: { value: '2025-03-01' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    if (error) {
      expect(screen.getByText(error)).toBeTruthy();
      expect(requests('PATCH', path)).toHaveLength(0);
    } else {
      await waitFor(() => expect(requests('PATCH', path)).toHaveLength(1));
      expect(requests('PATCH', path)[0].bodyJson()).toEqual({ title: 'Fix login', description: null, priority: 'high', ...sent });
      expect(screen.queryByText('The start date cannot be after the due date.')).toBeNull();
    }
  });

  it('drops a task read that answers after the sheet moved to another task', async () => {
    const slow = deferred<FakeHttpReply>();
    fake.http(serve({
      'GET /tasks/7': () => slow.promise,
      'GET /tasks/8': ok({ ...base, id: '8', title: 'Other task' }),
    }));
    const { rerender } = render(<TaskDetail taskKey="7" onClose={() => {}} />);
    rerender(<TaskDetail taskKey="8" onClose={() => {}} />);
    await screen.findByText('Other task');
    await act(async () => slow.resolve(ok({ ...base, title: 'Stale' })));
    expect(screen.queryByText('Stale')).toBeNull();
  });
});

describe('the sheet keeps its comment and file work across tab switches', () => {
  const commentField = () => screen.getByPlaceholderText('Write a comment...') as HTMLInputElement;
  const showTab = (name: RegExp) => fireEvent.click(screen.getByRole('button', { name }));

  it('a half-written comment and a comment being edited survive Comments → Files → Comments', async () => {
    service({ comments: [{ id: 'm1', employee_id: 'e1', first_name: 'Sam', content: 'mine', created_at: new Date().toISOString() }] });
    await openSheet();
    showTab(/^Comments/);
    fireEvent.change(commentField(), { target: { value: 'half a thought' } });
    fireEvent.click(screen.getByRole('button', { name: 'Edit comment' }));
    fireEvent.change(screen.getByLabelText('Edit comment text'), { target: { value: 'mine, reworded' } });
    showTab(/^Files/);
    expect(screen.queryByPlaceholderText('Write a comment...')).toBeNull();
    showTab(/^Comments/);
    expect(commentField().value).toBe('half a thought');
    expect((screen.getByLabelText('Edit comment text') as HTMLInputElement).value).toBe('mine, reworded');
  });

  it.each([
    ['a failed send keeps its text', fail(500, 'X', 'x'), 'keep me'],
    ['a send that goes through clears the field', ok({}), ''],
  ])('sent just before a switch: %s', async (_n, reply, left) => {
    const answer = deferred<FakeHttpReply>();
    service({}, { 'POST /tasks/7/comments': () => answer.promise });
    await openSheet();
    showTab(/^Comments/);
    fireEvent.change(commentField(), { target: { value: 'keep me' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send comment' }));
    await waitFor(() => expect(requests('POST', '/tasks/7/comments')).toHaveLength(1));
    showTab(/^Files/);
    showTab(/^Comments/);
    expect((screen.getByRole('button', { name: 'Send comment' }) as HTMLButtonElement).disabled).toBe(true); // still sending
    showTab(/^Files/);
    await act(async () => answer.resolve(reply));
    showTab(/^Comments/);
    await waitFor(() => expect(commentField().value).toBe(left));
    expect(requests('POST', '/tasks/7/comments')).toHaveLength(1);
  });

  it('an upload in flight keeps "Upload file" disabled across a switch, so the file is not sent twice', async () => {
    const answer = deferred<FakeHttpReply>();
    service({}, { 'POST /tasks/7/attachments': () => answer.promise });
    await openSheet();
    showTab(/^Files/);
    const file = new File(['x'], 'notes.txt', { type: 'text/plain' });
    fireEvent.change(screen.getByTestId('attachment-input'), { target: { files: [file] } });
    await waitFor(() => expect(requests('POST', '/tasks/7/attachments')).toHaveLength(1));
    showTab(/^Details/);
    showTab(/^Files/);
    const button = screen.getByRole('button', { name: 'Uploading…' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByTestId('attachment-input'), { target: { files: [file] } });
    await act(async () => answer.resolve(ok({})));
    expect(await screen.findByRole('button', { name: 'Upload file' })).toBeTruthy();
    expect(requests('POST', '/tasks/7/attachments')).toHaveLength(1);
  });
});

describe('a task gone from the service', () => {
  const gone: FakeHttpReply = { status: 404, body: { success: false, code: 'NOT_FOUND' } };
  const listReads = () => fake.requests.filter((r) => r.method === 'GET' && apiPath(r) === '/tasks').length;

  it.each([
    ['saving an edit', {}, { 'PATCH /tasks/7': gone }, () => {
      fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    }],
    ['changing the status', {}, { 'PATCH /tasks/7': gone }, () => {
      fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'in_progress' } });
    }],
    ['deleting it', {}, { 'DELETE /tasks/7': gone }, () => {
      fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
      fireEvent.click(within(screen.getByText('Delete this task?').parentElement!).getByRole('button', { name: 'Delete' }));
    }],
    ['withdrawing it from approval', { status: 'in_review' }, { 'POST /tasks/7/approval/withdraw': gone }, () => {
      fireEvent.click(screen.getByRole('button', { name: 'Withdraw' }));
    }],
  ])('%s says the list is refreshed, and the list is read again', async (_n, task, routes, act) => {
    service(task, routes);
    await openSheet();
    expect(listReads()).toBe(0);
    act();
    expect(await screen.findByText('That task no longer exists. Refreshing the list.')).toBeTruthy();
    await waitFor(() => expect(listReads()).toBe(2)); // the "my" and "assigned" personal lists
  });
});
