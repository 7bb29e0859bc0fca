import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { CreateTaskForm } from '../src/tasks/CreateTaskForm';
import { useAuthStore } from '../src/stores/auth';
import { useTaskTimerStore } from '../src/stores/taskTimer';
import { apiPath, deferred, fail, ok, serve, signedIn, type Route } from './helpers';
import type { FakeHttpReply } from '../src/shell/fake';

const PROJECTS = Array.from({ length: 10 }, (_, i) => ({ id: `q${i}`, name: `Project ${i}`, key: `K${i}` }));

function service(routes: Record<string, Route | FakeHttpReply> = {}) {
  fake.http(serve({
    'GET /projects': ok([{ id: 'p1', name: 'Website', key: 'WEB' }, ...PROJECTS]),
    'GET /projects/p1/columns': ok([{ id: 'c0', name: 'Done', is_done_column: true }, { id: 'c1', name: 'To do' }]),
    'GET /projects/p1/assignables': ok([{ id: 'e2', first_name: 'Ana', last_name: 'Lee', label_suffix: 'EMP-2' }]),
    'POST /tasks': ok({ id: 'n1' }),
    'POST /projects/p1/tasks': ok({ id: 'n2' }),
    ...routes,
  }));
}

function open(props: Partial<Parameters<typeof CreateTaskForm>[0]> = {}) {
  const onClose = vi.fn();
  const onCreated = vi.fn();
  render(<CreateTaskForm onClose={onClose} onCreated={onCreated} {...props} />);
  return { onClose, onCreated };
}

const sent = (path: string) => fake.requests.filter((r) => r.method === 'POST' && apiPath(r) === path).map((r) => r.bodyJson());
const type = (placeholder: string, value: string) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });

async function chooseWebsite() {
  fireEvent.focus(screen.getByPlaceholderText('Select project'));
  fireEvent.click(await screen.findByRole('option', { name: /Website/ }));
}

beforeEach(() => {
  signedIn();
  useAuthStore.setState({ user: { email: 'me@x.test', employee: { id: 'e1', first_name: 'Sam' } } });
  useTaskTimerStore.setState({ employees: [{ id: 'e1', first_name: 'Sam', last_name: 'Me' }, { id: 'e3', first_name: 'Bo', last_name: 'Ng' }] });
});

describe('task creation', () => {
  it('a personal task with nobody chosen goes to the signed-in employee', async () => {
    service();
    const { onClose, onCreated } = open();
    expect(screen.getByText('Me (Sam)')).toBeTruthy();
    type('Task title', '  Write report ');
    fireEvent.click(screen.getByRole('button', { name: 'Clear assignee' }));
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onCreated).toHaveBeenCalled();
    expect(sent('/tasks')).toEqual([{ title: 'Write report', priority: 'medium', assignedTo: 'e1' }]);
  });

  it.each([
    ['a start after the due date is refused', '2025-03-10', '2025-03-09', 0],
    ['equal dates are accepted', '2025-03-09', '2025-03-09', 1],
  ])('%s', async (_n, start, due, posts) => {
    service();
    const { onClose } = open({ defaultTitle: 'Plan' });
    await chooseWebsite();
    fireEvent.change(screen.getByLabelText('Start date'), { target: { value: start } });
    fireEvent.change(screen.getByLabelText('Due date · optional'), { target: { value: due } });
    await waitFor(() => expect(screen.getByRole('combobox')).toBeTruthy()); // the column selector
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    if (posts === 0) {
      expect(await screen.findByText('The start date cannot be after the due date.')).toBeTruthy();
    } else {
      await waitFor(() => expect(onClose).toHaveBeenCalled());
    }
    expect(sent('/projects/p1/tasks')).toHaveLength(posts);
  });

  it('a project task goes to the first column that is not done; a member list without the choice clears it', async () => {
    service();
    const { onClose } = open({ defaultTitle: 'Board task' });
    await chooseWebsite();
    await waitFor(() => expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('c1'));
    expect(await screen.findByPlaceholderText('Search project members')).toBeTruthy(); // "Me" was not a member
    fireEvent.focus(screen.getByPlaceholderText('Search project members'));
    fireEvent.click(screen.getByRole('option', { name: /Ana Lee/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Urgent' }));
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(sent('/projects/p1/tasks')).toEqual([
      { title: 'Board task', columnId: 'c1', priority: 'urgent', assigneeId: 'e2', assigneeType: 'employee' },
    ]);
  });

  it('a project without columns falls back to a personal task, without the start date', async () => {
    service({ 'GET /projects/p1/columns': fail(500, 'X', 'x'), 'GET /projects/p1/assignables': ok([{ id: 'e1', first_name: 'Sam' }]) });
    const { onClose } = open({ defaultTitle: 'Loose' });
    await chooseWebsite();
    fireEvent.change(screen.getByLabelText('Start date'), { target: { value: '2025-01-01' } });
    await screen.findByText('Me (Sam)');
    await waitFor(() => expect(screen.getByRole('button', { name: 'Create task' }).hasAttribute('disabled')).toBe(false)); // the columns' read ended
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(sent('/tasks')).toEqual([{ title: 'Loose', priority: 'medium', assignedTo: 'e1' }]);
  });

  it('Create waits for the chosen project\'s columns instead of posting a personal task', async () => {
    const columns = deferred<FakeHttpReply>();
    service({ 'GET /projects/p1/columns': () => columns.promise });
    const { onClose } = open({ defaultTitle: 'Board task' });
    await chooseWebsite();
    const create = screen.getByRole('button', { name: 'Create task' });
    expect(create.hasAttribute('disabled')).toBe(true);
    fireEvent.click(create);
    await act(async () => {
      columns.resolve(ok([{ id: 'c1', name: 'To do' }]));
    });
    await waitFor(() => expect(create.hasAttribute('disabled')).toBe(false));
    fireEvent.click(create);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(sent('/tasks')).toEqual([]);
    expect(sent('/projects/p1/tasks')).toEqual([expect.objectContaining({ title: 'Board task', columnId: 'c1' })]);
  });

  it("a project whose people fail to load clears an earlier choice, so it is not sent", async () => {
    service({ 'GET /projects/p1/assignables': fail(500, 'DOWN', 'down') });
    const { onClose } = open({ defaultTitle: 'Board task' });
    fireEvent.click(screen.getByRole('button', { name: 'Clear assignee' }));
    fireEvent.focus(screen.getByPlaceholderText('Search team member'));
    fireEvent.click(screen.getByRole('option', { name: /Bo Ng/ }));
    await chooseWebsite();
    expect(await screen.findByText('down')).toBeTruthy(); // the people list's failure, under the field
    await waitFor(() => expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('c1'));
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(sent('/projects/p1/tasks')).toEqual([expect.objectContaining({ assigneeId: 'e1', assigneeType: 'employee' })]);
  });

  it('the project picker shows at most 8 matches by name or key', async () => {
    service();
    open();
    fireEvent.focus(screen.getByPlaceholderText('Select project'));
    expect(await screen.findAllByRole('option')).toHaveLength(8);
    type('Select project', 'k9');
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Project 9K9']);
  });

  it('a refused creation keeps the input and shows the server message; Escape closes the form', async () => {
    service({ 'POST /tasks': fail(422, 'INVALID', 'Title is too long') });
    const { onClose } = open({ defaultTitle: 'x' });
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    expect(await screen.findByText('Title is too long')).toBeTruthy();
    expect((screen.getByPlaceholderText('Task title') as HTMLInputElement).value).toBe('x');
    fireEvent.focus(screen.getByPlaceholderText('Select project'));
    act(() => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    expect(onClose).toHaveBeenCalled();
  });

  it('a start date set with a project goes with it: a personal task is not blocked by it', async () => {
    service();
    const { onClose } = open({ defaultTitle: 'Plan' });
    await chooseWebsite();
    fireEvent.change(screen.getByLabelText('Start date'), { target: { value: '2025-03-10' } });
    fireEvent.change(screen.getByLabelText('Due date · optional'), { target: { value: '2025-03-09' } });
    fireEvent.click(screen.getByRole('button', { name: 'Clear project' }));
    expect(screen.queryByLabelText('Start date')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(screen.queryByText('The start date cannot be after the due date.')).toBeNull();
    expect(sent('/tasks')).toEqual([{ title: 'Plan', priority: 'medium', dueDate: '2025-03-09', assignedTo: 'e1' }]);
  });

  it.each([
    ['the date order message goes with the start date', {}, '2025-03-10', 'The start date cannot be after the due date.', false],
    ['a refusal of the service stays', { 'POST /projects/p1/tasks': fail(422, 'INVALID', 'Title is too long') }, '2025-03-08', 'Title is too long', true],
  ])('clearing the project after a message: %s', async (_n, routes, start, message, stays) => {
    service(routes);
    open({ defaultTitle: 'Plan' });
    await chooseWebsite();
    await waitFor(() => expect(screen.getByRole('combobox')).toBeTruthy()); // the column selector
    fireEvent.change(screen.getByLabelText('Start date'), { target: { value: start } });
    fireEvent.change(screen.getByLabelText('Due date · optional'), { target: { value: '2025-03-09' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    expect(await screen.findByText(message)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear project' }));
    expect(screen.queryByLabelText('Start date')).toBeNull();
    expect(screen.queryByText(message) !== null).toBe(stays);
  });

  it.each([
    ['a late failure is shown in the form, which then closes as usual', fail(500, 'DOWN', 'Service unavailable')],
    ['a late success closes it once', ok({ id: 'n1' })],
  ])('while it saves, Escape and the close button do nothing: %s', async (_n, reply) => {
    const answer = deferred<FakeHttpReply>();
    service({ 'POST /tasks': () => answer.promise });
    const { onClose, onCreated } = open({ defaultTitle: 'Report' });
    fireEvent.click(screen.getByRole('button', { name: 'Create task' }));
    expect(await screen.findByRole('button', { name: 'Creating…' })).toBeTruthy();
    act(() => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => answer.resolve(reply));
    if (reply.status === 200) {
      expect(onCreated).toHaveBeenCalledTimes(1);
      expect(onClose).toHaveBeenCalledTimes(1);
      return;
    }
    expect(await screen.findByText('Service unavailable')).toBeTruthy();
    expect(onCreated).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
