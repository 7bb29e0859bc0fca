import { describe, expect, it } from 'vitest';
import { AxiosError, AxiosHeaders } from 'axios';
import { dueGroup, matchesSearch, taskBucket, taskErrorText, taskKey, taskStatusLabel, isPermissionDenied } from '../src/tasks/rules';
import { sanitizeHtml } from '../src/tasks/sanitize';
import { describeActivity, attachmentHref, startBlock, viewerMinutes } from '../src/tasks/detailRules';
import { relativeTime } from '../src/tasks/dates';

function refused(status: number, data: unknown) {
  const config = { headers: new AxiosHeaders() };
  return new AxiosError('refused', 'ERR', config as never, null, { status, data, statusText: '', headers: {}, config } as never);
}

describe('task keys, buckets and labels', () => {
  it.each([
    [{ id: 5 }, '5', 'active', 'To do'],
    [{ id: 5, is_project_task: true, status: 'todo', column_name: 'Doing' }, 'project:5', 'active', 'Doing'],
    [{ id: 6, is_project_task: true, status: 'todo', is_done_column: true, column_name: 'Shipped' }, 'project:6', 'done', 'Shipped'],
    [{ id: 7, is_project_task: true, status: 'in_review' }, 'project:7', 'active', 'Pending approval'],
    [{ id: 8, status: 'in_review' }, '8', 'review', 'Pending approval'],
    [{ id: 9, status: 'done' }, '9', 'done', 'Done'],
    [{ id: 10, status: 'on_hold_now' }, '10', 'active', 'on hold now'],
  ])('%o', (task, key, bucket, label) => {
    expect([taskKey(task), taskBucket(task), taskStatusLabel(task)]).toEqual([key, bucket, label]);
  });
});

describe('error texts', () => {
  it.each([
    ['a permission code', refused(403, { code: 'PERMISSION_DENIED', message: 'x' }), null],
    ['a permission message', refused(403, { message: 'You do not have permission to do that' }), null],
    ['the reply message, trimmed', refused(409, { message: '  Task is locked ' }), 'Task is locked'],
    ['the reply error field', refused(400, { error: 'Bad' }), 'Bad'],
    ['a 404 without a message', refused(404, {}), 'That task no longer exists. Refreshing the list.'],
    ['another reply', refused(500, 'oops'), 'Fallback.'],
    ['no reply', new AxiosError('Network Error'), 'No connection to the server. Check your network and try again.'],
  ])('%s', (_n, err, text) => {
    expect(taskErrorText(err, 'Fallback.')).toBe(text);
  });

  it('reads errorCode too', () => {
    expect(isPermissionDenied(refused(403, { errorCode: 'PERMISSION_DENIED' }))).toBe(true);
  });
});

describe('search and due groups', () => {
  it.each([
    ['alpha beta', ['Beta', 'Alpha'], true],
    ['alpha gamma', ['Beta', 'Alpha'], false],
    ['   ', ['x'], true],
    ['a b c d e f zzz', ['abcdef'], true], // the seventh word is ignored
    ['a b c d e zzz', ['abcde'], false],
  ])('"%s" in %o → %s', (q, fields, expected) => {
    expect(matchesSearch(q, ...fields)).toBe(expected);
  });

  it('groups by the UTC date', () => {
    const now = new Date('2025-03-04T23:30:00-05:00'); // already March 5 in UTC
    expect(['2025-03-04', '2025-03-05T10:00:00Z', '2025-03-06', null].map((d) => dueGroup(d, now))).toEqual([
      'overdue',
      'today',
      'upcoming',
      'no_date',
    ]);
  });
});

describe('task detail rules', () => {
  it('drops scripts, handlers and frames from a description and keeps its formatting', () => {
    const html = sanitizeHtml('<p onclick="steal()">Hi <b>there</b><script>alert(1)</script></p><iframe src="x"></iframe><a href="javascript:alert(1)">x</a><a href="https://e.test">y</a><img src=x onerror="alert(1)">');
    expect(html).toBe('<p>Hi <b>there</b></p><a>x</a><a href="https://e.test" target="_blank" rel="noopener noreferrer">y</a>');
  });

  it.each([
    [{ action: 'created' }, { kind: 'created' }],
    [{ field: 'due_date', old_value: '', new_value: '2025-03-09' }, { kind: 'set', field: 'due date', to: 'Mar 9, 2025' }],
    [{ field: 'title', old_value: 'A', new_value: null }, { kind: 'cleared', field: 'title', from: 'A' }],
    [{ field: 'priority', old_value: 'low', new_value: 'high' }, { kind: 'changed', field: 'priority', from: 'low', to: 'high' }],
  ])('activity %o', (row, expected) => {
    expect(describeActivity({ id: 1, ...row })).toEqual(expected);
  });

  it('links attachments under the API origin unless they are absolute', () => {
    expect(attachmentHref('/files/a.pdf', 'https://api.test')).toBe('https://api.test/files/a.pdf');
    expect(attachmentHref('https://cdn.test/a.pdf', 'https://api.test')).toBe('https://cdn.test/a.pdf');
  });

  it('blocks the timer for another assignee, then for pending dependencies', () => {
    expect(startBlock({ viewer_employee_id: 1, assignee_id: 2 })).toBe('Only the assignee can track time on this task.');
    expect(startBlock({ viewer_employee_id: 1, assigned_to: 1, has_pending_dependencies: true, dependencies: [{ id: 1, depends_on_is_done: false }] })).toMatch(/dependent tasks are still pending/);
    expect(startBlock({ viewer_employee_id: 1, assigned_to: 1 })).toBeNull();
  });

  it('counts the viewer\'s minutes, or everyone\'s without a viewer', () => {
    const entries = [{ id: 1, employee_id: 1, duration_minutes: 90 }, { id: 2, employee_id: 2, duration_minutes: 30 }];
    expect([viewerMinutes(entries, 1), viewerMinutes(entries, null)]).toEqual([90, 120]);
  });

  it.each([
    [30, 'just now'],
    [125, '2m ago'],
    [7_300, '2h ago'],
    [200_000, '2d ago'],
    [691_200, 'Feb 24, 2025'],
  ])('relativeTime %i s ago', (s, text) => {
    const now = Date.parse('2025-03-04T12:00:00Z');
    expect(relativeTime(new Date(now - s * 1000).toISOString(), now)).toBe(text);
  });
});
