import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useTaskTimerStore, resetTaskTimerModuleState } from '../src/stores/taskTimer';
import { apiPath, deferred, fail, flush, ok, serve, signedIn, type Route } from './helpers';
import type { FakeHttpReply } from '../src/shell/fake';
import { useAuthStore } from '../src/stores/auth';
import { oneTimerService } from './timerService';

const store = () => useTaskTimerStore.getState();
const activePushes = () => fake.callsOf('set_active_task').map((a) => a.taskId);
const posts = () => fake.requests.filter((r) => r.method !== 'GET').map((r) => `${r.method} ${apiPath(r)}`);

const LISTS = {
  'GET /tasks': ok([]),
  'GET /tasks/project-tasks': ok([]),
};

function service(routes: Record<string, Route | FakeHttpReply>) {
  fake.http(serve({ ...LISTS, ...routes }));
}

beforeEach(() => {
  resetTaskTimerModuleState();
  signedIn();
  useTaskTimerStore.setState({ tasksError: null });
});

describe('task lists', () => {
  it('merges the personal and project rows of each tab, leaving out a project row whose id is already there', async () => {
    service({
      'GET /tasks': (req) => ok(req.url.includes('tab=my') ? [{ id: '7', title: 'Mine' }] : [{ id: '9', title: 'Given' }]),
      'GET /tasks/project-tasks': (req) =>
        ok(req.url.includes('tab=my') ? [{ id: '7', title: 'Same id' }, { id: '8', title: 'Board' }] : []),
    });
    await store().fetchTasks();
    expect(store().myTasks.map((t) => [t.id, t.is_project_task ?? false])).toEqual([['7', false], ['8', true]]);
    expect(store().assignedTasks.map((t) => t.id)).toEqual(['9']);
    expect(store()).toMatchObject({ loadingTasks: false, tasksError: null });
  });

  it('names each failed read with its status and keeps the other lists', async () => {
    service({
      'GET /tasks': ok([{ id: '1' }]),
      'GET /tasks/project-tasks': (req) => (req.url.includes('tab=my') ? fail(500, 'SERVER_ERROR', 'boom') : ok([{ id: '2' }])),
    });
    await store().fetchTasks();
    expect(store().tasksError).toBe("Couldn't load my project tasks (500). Some tasks may be missing.");
    expect(store().myTasks.map((t) => t.id)).toEqual(['1']);
    expect(store().assignedTasks.map((t) => t.id)).toEqual(['1', '2']);
  });

  it('joins several failures with "and", a failure without a reply by its label alone', async () => {
    service({
      'GET /tasks': (req) => {
        if (req.url.includes('tab=my')) throw 'connection refused';
        return fail(403, 'FORBIDDEN', 'no');
      },
    });
    await store().fetchTasks();
    expect(store().tasksError).toBe(
      "Couldn't load my tasks and assigned tasks (403). Some tasks may be missing.",
    );
  });
});

describe('active timer read', () => {
  it.each([
    ['a flag that says project', { is_project_task: true }, [], 'project:5'],
    ['a flag that says personal, even with a project row of that id', { is_project_task: false }, [{ id: '5', is_project_task: true }], '5'],
    ['no flag and a project row of that id', {}, [{ id: '5', is_project_task: true }], 'project:5'],
    ['no flag and the task in no list', {}, [], '5'],
  ])('keys the task by %s', async (_name, flag, rows, key) => {
    useTaskTimerStore.setState({ myTasks: rows });
    service({ 'GET /tasks/me/active-timer': ok({ task_id: 5, started_at: new Date(Date.now() - 60_000).toISOString(), ...flag }) });
    await store().fetchActiveTimer();
    expect(store().activeTaskId).toBe(key);
    expect(activePushes()).toEqual([key]);
  });

  it('measures the elapsed time on the server clock and caps it at 24 hours', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2025-03-04T12:00:00Z'));
    const serverDate = 'Tue, 04 Mar 2025 12:05:00 GMT'; // five minutes ahead of this computer
    service({
      'GET /tasks/me/active-timer': {
        status: 200,
        headers: { Date: serverDate },
        body: { success: true, data: { task_id: '1', started_at: '2025-03-04T11:05:00Z' } },
      },
    });
    await store().fetchActiveTimer();
    expect(Date.now() - store().activeTimerStart!).toBe(3_600_000);

    useTaskTimerStore.setState({ activeTaskId: null, activeTimerStart: null });
    service({ 'GET /tasks/me/active-timer': ok({ task_id: '1', started_at: '2025-03-03T06:00:00Z' }) });
    await store().fetchActiveTimer();
    expect(Date.now() - store().activeTimerStart!).toBe(86_400_000);
  });

  it('keeps the local start of the timer it already shows, clears on no timer, and ignores errors', async () => {
    useTaskTimerStore.setState({ activeTaskId: '1', activeTimerStart: 1234 });
    service({ 'GET /tasks/me/active-timer': ok({ task_id: '1', started_at: new Date().toISOString() }) });
    await store().fetchActiveTimer();
    expect(store()).toMatchObject({ activeTaskId: '1', activeTimerStart: 1234 });

    service({ 'GET /tasks/me/active-timer': fail(500, 'SERVER_ERROR', 'x') });
    await store().fetchActiveTimer();
    expect(store()).toMatchObject({ activeTaskId: '1', activeTimerStart: 1234 });

    service({ 'GET /tasks/me/active-timer': ok(null) });
    await store().fetchActiveTimer();
    expect(store()).toMatchObject({ activeTaskId: null, activeTimerStart: null });
    expect(activePushes()).toEqual(['1', null]);
  });

  it('is single-flight', async () => {
    const gate = deferred();
    let reads = 0;
    service({
      'GET /tasks/me/active-timer': async () => {
        reads += 1;
        await gate.promise;
        return ok(null);
      },
    });
    const first = store().fetchActiveTimer();
    await store().fetchActiveTimer();
    gate.resolve();
    await first;
    expect(reads).toBe(1);
  });
});

describe('timer start, stop and completion', () => {
  const started = ok({});

  it('stops the running timer before starting another; a failed stop abandons the start', async () => {
    useTaskTimerStore.setState({ activeTaskId: 'project:A', activeTimerStart: 1 });
    service({
      'POST /tasks/A/time-entries/stop': fail(500, 'SERVER_ERROR', 'down'),
      'POST /tasks/B/time-entries/start': started,
    });
    await expect(store().startTimer('B')).rejects.toBeTruthy();
    expect(store()).toMatchObject({ activeTaskId: 'project:A', activeTimerStart: 1 });
    expect(posts()).toEqual(['POST /tasks/A/time-entries/stop']);

    service({ 'POST /tasks/A/time-entries/stop': ok({}), 'POST /tasks/B/time-entries/start': started });
    await store().startTimer('B');
    expect(posts().slice(1)).toEqual(['POST /tasks/A/time-entries/stop', 'POST /tasks/B/time-entries/start']);
    expect(store().activeTaskId).toBe('B');
    expect(activePushes()).toEqual([null, 'B']);
  });

  it('starting the running task stops and starts it again', async () => {
    useTaskTimerStore.setState({ activeTaskId: '3', activeTimerStart: 1 });
    service({ 'POST /tasks/3/time-entries/stop': ok({}), 'POST /tasks/3/time-entries/start': started });
    await store().startTimer('3');
    expect(posts()).toEqual(['POST /tasks/3/time-entries/stop', 'POST /tasks/3/time-entries/start']);
    expect(store().activeTaskId).toBe('3');
    expect(store().activeTimerStart).toBeGreaterThan(1);
  });

  it('a refused start leaves the store unchanged and reaches the caller', async () => {
    service({ 'POST /tasks/3/time-entries/start': fail(409, 'CONFLICT', 'Not assigned') });
    await expect(store().startTimer('3')).rejects.toBeTruthy();
    expect(store().activeTaskId).toBeNull();
    expect(activePushes()).toEqual([]);
  });

  it('completing the running task stops it and marks it done; a refused mark still shows the stopped timer', async () => {
    useTaskTimerStore.setState({ activeTaskId: 'project:4', activeTimerStart: 1 });
    service({ 'POST /tasks/4/time-entries/stop': ok({}), 'PATCH /tasks/4': fail(500, 'SERVER_ERROR', 'x') });
    await expect(store().completeTask('project:4')).rejects.toBeTruthy();
    expect(store().activeTaskId).toBeNull();
    expect(activePushes()).toEqual([null]);

    useTaskTimerStore.setState({ activeTaskId: 'project:4', activeTimerStart: 1 });

    service({ 'POST /tasks/4/time-entries/stop': ok({}), 'PATCH /tasks/4': ok({}) });
    await store().completeTask('project:4');
    await flush();
    expect(store().activeTaskId).toBeNull();
    const patch = fake.requests.filter((r) => r.method === 'PATCH').at(-1)!;
    expect(patch.bodyJson()).toEqual({ status: 'done' });
  });

  it.each([
    ['completeTask', 'PATCH /tasks/5', { status: 'done' }],
    ['reopenTask', 'PATCH /tasks/5', { status: 'in_progress' }],
    ['withdrawApproval', 'POST /tasks/5/approval/withdraw', null],
  ] as const)('%s of a task that does not run sends %s and reads the lists again', async (action, route, body) => {
    service({ [route]: ok({}) });
    await store()[action]('5');
    const sent = fake.requests.find((r) => `${r.method} ${apiPath(r)}` === route)!;
    expect(sent.bodyJson()).toEqual(body);
    expect(fake.requests.filter((r) => apiPath(r) === '/tasks').length).toBe(2);
  });
});

describe('the end of a session', () => {
  it.each([
    ['a sign-out', () => useAuthStore.getState().logout()],
    ['an ended session', async () => useAuthStore.getState().sessionExpired('expired')],
  ])('%s tells the native side no task runs, and a start that lands after it changes nothing', async (_name, end) => {
    const service = oneTimerService('11');
    await store().fetchActiveTimer();
    service.hold('POST /tasks/11/time-entries/stop');
    const press = store().startTimer('12');
    await flush();
    await end();
    expect(store().activeTaskId).toBeNull();
    expect(activePushes().at(-1)).toBeNull();
    service.release('POST /tasks/11/time-entries/stop');
    await press;
    await flush();
    expect(service.changes()).toEqual(['POST /tasks/11/time-entries/stop 200']);
    expect(store().activeTaskId).toBeNull();
    expect(activePushes()).toEqual(['11', null]);
  });
});

describe('employees', () => {
  it.each([
    ['data.employees', { employees: [{ id: 1 }] }, [{ id: 1 }]],
    ['data as a list', [{ id: 2 }], [{ id: 2 }]],
    ['neither', { total: 0 }, []],
  ])('reads %s', async (_n, data, expected) => {
    service({ 'GET /employees': ok(data) });
    await store().fetchEmployees();
    expect(store().employees).toEqual(expected);
  });
});
