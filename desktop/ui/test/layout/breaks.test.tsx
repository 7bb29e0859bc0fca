import { describe, expect, it, vi } from 'vitest';
import type { ComponentType } from 'react';
import { HeroClockCard } from '../../src/home/HeroClockCard';
import { useClockStore } from '../../src/stores/clock';
import { CompactClockCard } from '../../src/home/CompactClockCard';
import { deferred, fail } from '../helpers';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { summariseBreaks, type PeriodRow } from '../../src/home/breakSummary';
import { breakClaimsByStart, buildBreakRows, type Gap } from '../../src/breaks/rows';
import { claimError, claimRequest } from '../../src/breaks/claim';
import { TodaysBreaks } from '../../src/breaks/TodaysBreaks';
import { useInactivityStore, DEFAULT_POLICY } from '../../src/stores/inactivity';
import { localDateKey } from '../../src/lib/format';
import { ok, serve, apiPath, signedIn } from '../helpers';

const T = (hhmm: string) => new Date(`2026-03-04T${hhmm}:00Z`).toISOString();
const NOW = Date.parse(T('12:00'));

describe('break summary', () => {
  const rows: PeriodRow[] = [
    { id: 1, started_at: T('09:00'), ended_at: T('09:10'), duration_seconds: 600, final_status: 'active' },
    { id: 1, started_at: T('09:00'), ended_at: T('09:10'), duration_seconds: 600, final_status: 'active' },
    { id: 2, started_at: T('10:00'), ended_at: T('10:05'), duration_seconds: 0, final_status: 'pending' },
    { started_at: T('10:30'), ended_at: T('10:40'), duration_seconds: null, final_status: 'rejected' },
    { id: 4, started_at: 'garbage', ended_at: T('10:40'), final_status: 'inactive' },
  ];
  it('counts each row once and splits by verdict', () => {
    expect(summariseBreaks(rows, null, NOW)).toEqual({
      totalSec: 1500, finalisedSec: 1500, openSec: 0, approvedSec: 600, pendingSec: 300, unpaidSec: 600, onBreak: false,
    });
  });
  it.each([
    ['an open server row wins over the local one', [{ id: 9, started_at: T('11:50'), ended_at: null }], T('11:55'), 600],
    ['the earliest open server row counts', [{ id: 9, started_at: T('11:55'), ended_at: null }, { id: 8, started_at: T('11:40'), ended_at: null }], null, 1200],
    ['the local period counts when no server row is open', [], T('11:58'), 120],
  ])('%s', (_n, open, local, openSec) => {
    const s = summariseBreaks(open as PeriodRow[], local, NOW);
    expect(s).toMatchObject({ onBreak: true, openSec, totalSec: openSec });
  });
});

describe('break rows', () => {
  const today = '2026-03-04';
  const gap = (from: string, to: string): Gap => ({ start: T(from), end: T(to), seconds: (Date.parse(T(to)) - Date.parse(T(from))) / 1000 });

  it('a period overlapping a gap by 60 % or more becomes one row that also ended the session', () => {
    const rows = buildBreakRows(
      [{ id: 5, started_at: T('10:00'), ended_at: T('10:20'), duration_seconds: 1200, final_status: 'inactive' }],
      [gap('10:02', '10:20'), gap('11:00', '11:30')],
      new Map(),
    );
    expect(rows.map((r) => [r.key, r.kind, r.alsoPunchedOut ?? null, r.canAsk])).toEqual([
      [`gap:${T('11:00')}`, 'gap', null, true],
      ['idle:5', 'idle', true, true],
    ]);
  });

  it('a weak overlap keeps both rows; a later gap with an equal ratio wins', () => {
    const weak = buildBreakRows([{ id: 1, started_at: T('10:00'), ended_at: T('10:10') }], [gap('10:05', '10:20')], new Map());
    expect(weak.map((r) => r.kind)).toEqual(['gap', 'idle']);
    const tie = buildBreakRows([{ id: 1, started_at: T('10:00'), ended_at: T('10:10') }], [gap('09:59', '10:09'), gap('10:01', '10:11')], new Map());
    expect(tie.map((r) => r.key)).toEqual(['idle:1', `gap:${T('09:59')}`]);
  });

  it('claims give verdicts and stop further asks', () => {
    const claims = breakClaimsByStart(
      [
        { request_type: 'break', date: today, status: 'pending', reason: 'call', break_periods: JSON.stringify([{ start: T('11:00') }]) },
        { request_type: 'break', date: today, status: 'rejected', break_periods: [{ start: T('11:00') }] },
        { request_type: 'break', date: today, status: 'approved', break_periods: [{ start: T('10:02') }] },
        { request_type: 'break', date: '2026-03-03', status: 'approved', break_periods: [{ start: T('12:00') }] },
        { request_type: 'day', date: today, status: 'approved', break_periods: [{ start: T('12:30') }] },
        { request_type: 'break', date: today, status: 'approved', break_periods: '{not json' },
      ],
      today,
    );
    expect([...claims.values()]).toEqual([{ status: 'pending', reason: 'call' }, { status: 'approved', reason: null }]);
    const rows = buildBreakRows(
      [
        { id: 5, started_at: T('10:00'), ended_at: T('10:20'), final_status: 'inactive' },
        { id: 6, started_at: T('09:00'), ended_at: T('09:15'), final_status: 'inactive', request_status: 'rejected', request_reason: 'meeting' },
        { id: 7, started_at: T('08:00'), ended_at: null, duration_seconds: 0 },
      ],
      [gap('10:02', '10:20'), gap('11:00', '11:30')],
      claims,
    );
    expect(rows.map((r) => [r.key, r.verdict, r.canAsk, r.reason])).toEqual([
      [`gap:${T('11:00')}`, 'pending', false, 'call'],
      ['idle:5', 'active', false, null],
      ['idle:6', 'inactive', false, 'meeting'],
      ['idle:7', 'inactive', false, null],
    ]);
    expect(rows[3].toMs).toBeNull();
  });
});

describe('claim form rules', () => {
  const reasons = [{ code: 'call', label: 'Client call' }];
  const idle = { key: 'idle:5', kind: 'idle', fromMs: 0, toMs: 1, seconds: 60, verdict: 'inactive', reason: null, canAsk: true, period: { id: 5 } } as const;
  const gapRow = { ...idle, key: 'gap:x', kind: 'gap', period: undefined, gap: { start: 'S', end: 'E' } } as const;

  it.each([
    ['no reason picked', { reasons, code: '', comment: 'x' }, 'Pick a reason so your approver knows what you were doing.'],
    ['other without comment', { reasons, code: 'other', comment: '  ' }, 'Describe what you were doing so your approver knows.'],
    ['no reasons, blank comment', { reasons: [], code: '', comment: '' }, 'Describe what you were doing so your approver knows.'],
    ['listed reason, no comment', { reasons, code: 'call', comment: '' }, null],
  ])('%s', (_n, input, error) => {
    expect(claimError(input)).toBe(error);
  });

  it.each([
    ['period, no reasons', idle, { reasons: [], code: '', comment: ' was reading ' }, { path: '/desktop-inactivity/me/requests', body: { periodId: 5, reason: 'was reading' } }],
    ['period, listed reason', idle, { reasons, code: 'call', comment: '' }, { path: '/desktop-inactivity/me/requests', body: { periodId: 5, reasonCode: 'call' } }],
    ['period, other', idle, { reasons, code: 'other', comment: 'desk move' }, { path: '/desktop-inactivity/me/requests', body: { periodId: 5, reasonCode: 'other', comment: 'desk move' } }],
    ['gap, listed reason and comment', gapRow, { reasons, code: 'call', comment: 'ACME' }, { path: '/regularization/request', body: { date: '2026-03-04', requestType: 'break', breakPeriods: [{ start: 'S', end: 'E' }], reason: 'Client call — ACME' } }],
    ['gap, other', gapRow, { reasons, code: 'other', comment: 'x' }, { path: '/regularization/request', body: { date: '2026-03-04', requestType: 'break', breakPeriods: [{ start: 'S', end: 'E' }], reason: 'x' } }],
  ])('request: %s', (_n, row, input, expected) => {
    expect(claimRequest(row as never, input, '2026-03-04')).toEqual(expected);
  });
});

describe("today's breaks", () => {
  const flush = () => act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

  it('hides when empty on the home screen, lists and claims a period', async () => {
    const start = new Date();
    start.setHours(0, 1, 0, 0);
    const end = new Date(start.getTime() + 15 * 60_000);
    const periods = [{ id: 5, started_at: start.toISOString(), ended_at: end.toISOString(), duration_seconds: 900, final_status: 'inactive' }];
    const posted: unknown[] = [];
    let queries: string[] = [];
    fake.http((req) => {
      queries.push(req.url.split('?')[1] ?? '');
      if (req.method === 'POST' && apiPath(req) === '/desktop-inactivity/me/requests') {
        posted.push(req.bodyJson());
        return { status: 400, body: { success: false, message: 'Already claimed' } };
      }
      return serve({
        'GET /desktop-inactivity/me/periods': ok(posted.length || queries.length > 3 ? periods : []),
        'GET /regularization/breaks': ok([]),
        'GET /regularization/my-requests': ok(null),
        'GET /regularization/my-settings': ok({ enabled: false }),
      })(req);
    });
    useInactivityStore.setState({ policy: { ...DEFAULT_POLICY, timeoutSeconds: 300, breakReasons: [{ code: 'call', label: 'Client call' }] } });
    const home = render(<TodaysBreaks hideWhenEmpty />);
    await flush();
    expect(home.container.innerHTML).toBe('');
    expect(queries).toContain(`from=${localDateKey()}&to=${localDateKey()}`);
    home.unmount();

    render(<TodaysBreaks />);
    await flush();
    expect(screen.getByText('5m+ without activity')).toBeTruthy();
    expect(screen.getByText('No keyboard or mouse activity')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Regularise this break' }));
    const send = screen.getByRole('button', { name: 'Send for approval' });
    expect(send.hasAttribute('disabled')).toBe(true);
    fireEvent.change(screen.getByLabelText('Reason'), { target: { value: 'other' } });
    expect(screen.getByText('Describe it — required')).toBeTruthy();
    expect(send.hasAttribute('disabled')).toBe(true);
    fireEvent.change(screen.getByRole('textbox'), { target: { value: '  whiteboard ' } });
    fireEvent.click(send);
    await flush();
    expect(posted).toEqual([{ periodId: 5, reasonCode: 'other', comment: 'whiteboard' }]);
    expect(screen.getByText('Already claimed')).toBeTruthy();
  });

  it('a gap of the evening claimed after midnight is filed for its own day', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 4, 23, 45));
    const gap = { start: new Date(2026, 2, 4, 23, 20).toISOString(), end: new Date(2026, 2, 4, 23, 40).toISOString(), seconds: 1200 };
    const claims: unknown[] = [];
    fake.http((req) => {
      if (req.method === 'POST' && apiPath(req) === '/regularization/request') {
        claims.push(req.bodyJson());
        return ok({});
      }
      return serve({
        'GET /desktop-inactivity/me/periods': ok([]),
        'GET /regularization/breaks': ok(req.url.includes('date=2026-03-04') ? [gap] : []),
        'GET /regularization/my-requests': ok([]),
        'GET /regularization/my-settings': ok({ enabled: true }),
      })(req);
    });
    render(<TodaysBreaks />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Regularise this break' }));
    vi.setSystemTime(new Date(2026, 2, 5, 0, 5));
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'School run' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send for approval' }));
    await flush();
    expect(claims).toEqual([{ date: '2026-03-04', requestType: 'break', breakPeriods: [{ start: gap.start, end: gap.end }], reason: 'School run' }]);
  });

  it.each([
    ['closed here', () => ok({ total_hours: 1 }), true],
    ['answered "Not clocked in"', () => fail(400, 'NOT_CLOCKED_IN', 'Not clocked in'), false],
    ['whose reply is lost, and the status read finds the session closed', () => { throw 'Connection reset'; }, true],
  ])('a manual clock-out %s ends the break in progress at its own instant and sends it', async (_n, clockOutReply, result) => {
    vi.useFakeTimers({ now: Date.parse('2026-03-04T10:00:00.000Z'), toFake: ['Date'] });
    signedIn();
    useClockStore.setState({ isClockedIn: true, clockInTime: T('09:00'), clockInMs: Date.parse(T('09:00')) });
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
    useInactivityStore.setState({ open: { startedAt: T('09:40'), endedAt: null } });
    // The service keys the periods by their start; a later send of the same start replaces it.
    const held = new Map<string, string | null>();
    const closed = { clock_in: T('09:00'), clock_out: T('10:00'), sessions: [{ clock_in: T('09:00'), clock_out: T('10:00'), close_reason: 'manual' }] };
    fake.http(serve({
      'POST /attendance/me/clock-out': clockOutReply,
      'GET /attendance/me/today': ok(closed),
      'GET /attendance/shift': ok(null),
      'GET /attendance/me/logs': ok({ logs: [] }),
      'POST /desktop-inactivity/me/periods': (req) => {
        for (const p of (req.bodyJson() as { periods: { startedAt: string; endedAt: string | null }[] }).periods) held.set(p.startedAt, p.endedAt);
        return ok({ trackingEnabled: true });
      },
      'GET /desktop-inactivity/me/periods': ok([]),
      'GET /regularization/breaks': ok([]),
      'GET /regularization/my-requests': ok([]),
      'GET /regularization/my-settings': ok({ enabled: true }),
    }));
    render(<TodaysBreaks hideWhenEmpty />);
    await flush();
    expect(screen.getByText('in progress')).toBeTruthy();
    await act(async () => {
      expect(await useClockStore.getState().clockOut({ source: 'manual' })).toBe(result);
    });
    await flush();
    expect(useClockStore.getState().isClockedIn).toBe(false);
    expect(held).toEqual(new Map([[T('09:40'), T('10:00')]]));
    expect(useInactivityStore.getState()).toMatchObject({ open: null, queue: [] });
    expect(screen.queryByText('in progress')).toBeNull();
  });

  it('hidden when empty, it stays hidden while a reload runs', async () => {
    const reply = deferred<ReturnType<typeof ok>>();
    let reads = 0;
    fake.http((req) => {
      if (apiPath(req) === '/desktop-inactivity/me/periods' && ++reads > 1) return reply.promise;
      return serve({
        'GET /desktop-inactivity/me/periods': ok([]),
        'GET /regularization/breaks': ok([]),
        'GET /regularization/my-requests': ok([]),
        'GET /regularization/my-settings': ok({ enabled: true }),
      })(req);
    });
    const home = render(<TodaysBreaks hideWhenEmpty />);
    await flush();
    expect(home.container.innerHTML).toBe('');
    act(() => useClockStore.setState({ isClockedIn: true })); // a reload starts and hangs
    await flush();
    expect(reads).toBe(2);
    expect(screen.queryByText('No breaks recorded today')).toBeNull();
    expect(home.container.innerHTML).toBe('');
    reply.resolve(ok([]));
    await flush();
  });
});

describe('break figures on the clock cards', () => {
  const flush = () => act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

  it.each<[string, ComponentType]>([
    ['the large card', HeroClockCard],
    ['the compact card', CompactClockCard],
  ])('%s says when the break list cannot be read, until a read succeeds', async (_n, Card) => {
    useInactivityStore.setState({ policy: { ...DEFAULT_POLICY, enabled: true } });
    let periods = fail(503, 'DOWN', 'down');
    fake.http(serve({ 'GET /desktop-inactivity/me/periods': () => periods, 'GET /attendance/me/last-biometric-punch': ok(null) }));
    render(<Card />);
    await flush();
    expect(screen.getByText('Break time is unavailable right now.')).toBeTruthy();

    periods = ok([]);
    act(() => useInactivityStore.setState({ open: { startedAt: new Date().toISOString(), endedAt: null } }));
    await flush();
    expect(screen.queryByText('Break time is unavailable right now.')).toBeNull();
  });
});
