import { beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { TaskList } from '../src/tasks/TaskList';
import { useTaskTimerStore, resetTaskTimerModuleState } from '../src/stores/taskTimer';
import { usePendingTaskTitleStore } from '../src/controllers/IdleWarning';
import type { TaskRecord } from '../src/lib/taskRecord';
import { apiPath, fail, ok, serve, signedIn } from './helpers';
import type { FakeHttpReply } from '../src/shell/fake';
import type { Route } from './helpers';

const today = new Date().toISOString().slice(0, 10);

function service(my: TaskRecord[], routes: Record<string, Route | FakeHttpReply> = {}) {
  fake.http(serve({
    'GET /tasks': (req) => ok(req.url.includes('tab=my') ? my : []),
    'GET /tasks/project-tasks': ok([]),
    'GET /projects': ok([]),
    ...routes,
  }));
}

async function showList(my: TaskRecord[], routes: Record<string, Route | FakeHttpReply> = {}) {
  service(my, routes);
  await act(() => useTaskTimerStore.getState().fetchTasks());
  render(<TaskList />);
}

beforeEach(() => {
  resetTaskTimerModuleState();
  signedIn();
  usePendingTaskTitleStore.setState({ pendingTitle: null });
});

describe('task list', () => {
  it('groups active tasks by due date and hides empty groups; the filter switches buckets', async () => {
    await showList([
      { id: '1', title: 'Late one', due_date: '2000-01-01' },
      { id: '2', title: 'Due now', due_date: today },
      { id: '3', title: 'Someday' },
      { id: '4', title: 'Finished', status: 'done', my_tracked_minutes: 5 },
      { id: '5', title: 'Waiting', status: 'in_review' },
    ]);
    const headers = screen.getAllByRole('button').map((b) => b.textContent);
    expect(headers).toContain('Overdue1');
    expect(headers).toContain('Due today1');
    expect(headers).toContain('No due date1');
    expect(headers).not.toContain('Upcoming0');
    expect(screen.getByText('Overdue · Jan 1')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Active', expanded: false }));
    fireEvent.click(screen.getByRole('option', { name: 'Pending' }));
    expect(screen.getAllByText('Pending approval')).toHaveLength(2); // the group and the chip
    expect(screen.getByText('Withdraw')).toBeTruthy();
    expect(screen.queryByText('Late one')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Pending', expanded: false }));
    fireEvent.click(screen.getByRole('option', { name: 'Done' }));
    expect(screen.getByText('Completed')).toBeTruthy();
    expect(screen.getByText('Reopen')).toBeTruthy();
  });

  it('searches titles and project names, and says when nothing matches', async () => {
    await showList([
      { id: '1', title: 'Beta', project_name: 'Alpha' },
      { id: '2', title: 'Gamma' },
    ]);
    fireEvent.change(screen.getByPlaceholderText('Search tasks'), { target: { value: 'alpha beta' } });
    expect(screen.getByText('Beta')).toBeTruthy();
    expect(screen.queryByText('Gamma')).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('Search tasks'), { target: { value: 'delta' } });
    expect(screen.getByText('No matching tasks')).toBeTruthy();
  });

  it('shows ten rows per group and loads ten more', async () => {
    await showList(Array.from({ length: 23 }, (_, i) => ({ id: String(i), title: `Task ${i}` })));
    expect(screen.queryByText('Task 10')).toBeNull();
    fireEvent.click(screen.getByText('Load more (13 remaining)'));
    fireEvent.click(screen.getByText('Load more (3 remaining)'));
    expect(screen.getByText('Task 22')).toBeTruthy();
  });

  it.each([
    ['the reply message', fail(409, 'CONFLICT', 'Not your task'), 'Not your task', 1],
    ['the fallback', { status: 500, body: 'x' }, 'Could not start the timer.', 1],
    ['nothing, and reads the lists again, on a permission refusal', fail(403, 'PERMISSION_DENIED', 'no'), null, 2],
    ['that the task is gone, and reads the lists again, on a 404 without a message', { status: 404, body: { success: false, code: 'NOT_FOUND' } }, 'That task no longer exists. Refreshing the list.', 2],
  ])('a refused start shows %s', async (_n, reply, text, listReads) => {
    await showList([{ id: '1', title: 'One' }], { 'POST /tasks/1/time-entries/start': reply as FakeHttpReply });
    const before = fake.requests.filter((r) => r.method === 'GET' && apiPath(r) === '/tasks').length;
    fireEvent.click(screen.getByText('Start'));
    if (text) expect(await screen.findByText(text)).toBeTruthy();
    await waitFor(() =>
      expect(fake.requests.filter((r) => r.method === 'GET' && apiPath(r) === '/tasks').length - before).toBe((listReads - 1) * 2),
    );
    if (!text) expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['an idle task', false],
    ['the running task (its timer stops first)', true],
  ])('a completion of %s that goes to approval switches the filter to Pending', async (_n, running) => {
    let status = 'todo';
    await showList([], {
      'GET /tasks': (req) => ok(req.url.includes('tab=my') ? [{ id: '1', title: 'One', status }] : []),
      'PATCH /tasks/1': () => ((status = 'in_review'), ok({})),
      'POST /tasks/1/time-entries/stop': ok({}),
    });
    await act(() => useTaskTimerStore.getState().fetchTasks());
    if (running) act(() => useTaskTimerStore.setState({ activeTaskId: '1', activeTimerStart: Date.now() }));
    fireEvent.click(screen.getByRole('button', { name: 'Mark complete' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText(/goes to your approver first/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Mark complete' }));
    expect(await screen.findAllByText('Pending approval')).toHaveLength(2);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('opens the create form with a title the idle warning left', async () => {
    await showList([]);
    act(() => usePendingTaskTitleStore.setState({ pendingTitle: '[Meeting]' }));
    expect((await screen.findByPlaceholderText('Task title') as HTMLInputElement).value).toBe('[Meeting]');
    expect(usePendingTaskTitleStore.getState().pendingTitle).toBeNull();
  });

  it('shows the running timer with Stop and the amber load error with Retry', async () => {
    await showList([{ id: '1', title: 'One', my_tracked_minutes: 61 }], { 'GET /tasks/project-tasks': fail(500, 'X', 'x') });
    act(() => useTaskTimerStore.setState({ activeTaskId: '1', activeTimerStart: Date.now() }));
    expect(screen.getByText('Stop')).toBeTruthy();
    expect(screen.getByText('1h 01m')).toBeTruthy();
    expect(screen.getByText(/Couldn't load my project tasks \(500\) and assigned project tasks \(500\)/)).toBeTruthy();
    expect(screen.getByText('Retry')).toBeTruthy();
  });

  it.each([
    { status: 'constructor', priority: 'constructor', chip: 'constructor', dot: null },
    { status: 'toString', priority: 'toString', chip: 'toString', dot: null },
    { status: '__proto__', priority: '__proto__', chip: '  proto  ', dot: null },
    { status: 'hasOwnProperty', priority: 'hasOwnProperty', chip: 'hasOwnProperty', dot: null },
    { status: 'in_progress', priority: 'high', chip: 'In progress', dot: 'bg-orange-500' },
  ])('status $status shows the chip "$chip", priority $priority the dot $dot', async ({ status, priority, chip, dot }) => {
    await showList([{ id: '1', title: 'Odd one', status, priority }]);
    const card = document.querySelector('[data-task-key="1"]') as HTMLElement;
    expect((card.querySelector('span.rounded-full.font-medium') as HTMLElement).textContent).toBe(chip);
    expect(card.querySelector('button span[aria-hidden]')?.className.split(' ').find((c) => c.startsWith('bg-')) ?? null).toBe(dot);
    expect(console.error).not.toHaveBeenCalled();
  });
});
