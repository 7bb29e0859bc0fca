import { describe, expect, it, vi } from 'vitest';
import {
  buildInactivityPolicy,
  closeInactivityPeriod,
  DEFAULT_POLICY,
  fetchInactivityPolicy,
  idleClockOutThreshold,
  MAX_QUEUED_PERIODS,
  openInactivityPeriod,
  pushInactivityPolicy,
  syncInactivityPeriods,
  adoptHeldPeriods,
  resetInactivitySync,
  useInactivityStore,
  type InactivityPeriod,
} from '../src/stores/inactivity';
import { finishSessionWork } from '../src/lib/sessionEnd';
import { endSessionLocally } from '../src/stores/auth';
import { deferred, fail, flush, ok, serve, signedIn } from './helpers';

describe('inactivity policy from the server', () => {
  it.each<[string, unknown, Partial<typeof DEFAULT_POLICY>]>([
    ['an empty record', undefined, DEFAULT_POLICY],
    ['a full record', {
      inactivity: { enabled: true, timeoutSeconds: 300, allowRequests: false, breakReasons: [{ code: 'lunch', label: 'Lunch' }] },
      heartbeat: { intervalSeconds: 120, timeoutMinutes: 5 },
      idleClockOut: { enabled: false, thresholdSeconds: 900 },
    }, {
      enabled: true, timeoutSeconds: 300, allowRequests: false, heartbeatIntervalSeconds: 120, heartbeatTimeoutMinutes: 5,
      idleClockOutEnabled: false, idleClockOutSeconds: 900, breakReasons: [{ code: 'lunch', label: 'Lunch' }],
    }],
    ['minutes only', { idleClockOut: { thresholdMinutes: 5 }, inactivity: { timeoutMinutes: 2 } }, { idleClockOutSeconds: 300, timeoutSeconds: 120 }],
    ['a threshold below 60 s', { idleClockOut: { thresholdSeconds: 30 }, inactivity: { timeoutSeconds: 59 } }, { idleClockOutSeconds: 600, timeoutSeconds: 600 }],
    ['thresholds that are not numbers', { idleClockOut: { thresholdSeconds: 'soon' } }, { idleClockOutSeconds: 600 }],
    ['a zero heartbeat', { heartbeat: { intervalSeconds: 0, timeoutMinutes: 0 } }, { heartbeatIntervalSeconds: 600, heartbeatTimeoutMinutes: 15 }],
    ['enabled given as text', { inactivity: { enabled: 'true' }, idleClockOut: { enabled: 'false' } }, { enabled: false, idleClockOutEnabled: true }],
    ['break reasons to sort out', {
      inactivity: { breakReasons: [{ code: 'other', label: 'Other' }, { code: '', label: 'x' }, { code: 'tea', label: '' }, { code: 'doc', label: 'Doctor' }, 'junk'] },
    }, { breakReasons: [{ code: 'doc', label: 'Doctor' }] }],
  ])('%s', (_name, data, expected) => {
    expect(buildInactivityPolicy(data)).toEqual({ ...DEFAULT_POLICY, ...expected });
  });

  it('the threshold in effect is 600 s until a policy is read', () => {
    useInactivityStore.setState({ policy: { ...DEFAULT_POLICY, idleClockOutSeconds: 120 } });
    expect(idleClockOutThreshold()).toBe(600);
    useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, idleClockOutSeconds: 120 });
    expect(idleClockOutThreshold()).toBe(120);
  });
});

describe('pushing the policy to the native side', () => {
  it('sends whole, non-negative numbers', async () => {
    await pushInactivityPolicy({ ...DEFAULT_POLICY, enabled: true, heartbeatIntervalSeconds: 299.6, idleClockOutSeconds: 600.4 });
    await pushInactivityPolicy({ ...DEFAULT_POLICY, heartbeatIntervalSeconds: -5, idleClockOutSeconds: Number.NaN });
    expect(fake.nativeCalls().map((c) => [c.cmd, c.args])).toEqual([
      ['set_inactive_tracking', { enabled: true, keepaliveSecs: 300 }],
      ['set_idle_threshold', { seconds: 600 }],
      ['set_idle_clockout_enabled', { enabled: true }],
      ['set_inactive_tracking', { enabled: false, keepaliveSecs: 0 }],
      ['set_idle_threshold', { seconds: 0 }],
      ['set_idle_clockout_enabled', { enabled: true }],
    ]);
  });

  it.each(['set_inactive_tracking', 'set_idle_threshold'])('a refused %s still switches idle clock-out off', async (refused) => {
    fake.on(refused, () => {
      throw `${refused}: invalid args`;
    });
    await pushInactivityPolicy({ ...DEFAULT_POLICY, idleClockOutEnabled: false });
    expect(fake.callsOf('set_idle_clockout_enabled')).toEqual([{ enabled: false }]);
  });

  it('reads, stores, logs a change once and pushes', async () => {
    signedIn();
    const policy = { inactivity: { enabled: true, timeoutSeconds: 300 }, heartbeat: { intervalSeconds: 120 }, idleClockOut: { enabled: true, thresholdSeconds: 900 } };
    fake.http(serve({ 'GET /desktop-inactivity/me/policy': ok(policy) }));
    await fetchInactivityPolicy();
    await fetchInactivityPolicy();
    expect(useInactivityStore.getState().loaded).toBe(true);
    const logs = fake.callsOf('append_log').map((a) => a.message);
    expect(logs).toEqual(['[renderer] [Inactivity] policy: inactiveTracking=true timeout=300s idleClockOut=true after=900s heartbeat=120s']);
    expect(fake.callsOf('set_idle_threshold')).toEqual([{ seconds: 900 }, { seconds: 900 }]);
  });

  it('a failed read keeps the stored policy and pushes nothing', async () => {
    signedIn();
    fake.http(() => ({ status: 500, body: { success: false } }));
    await fetchInactivityPolicy();
    expect(useInactivityStore.getState().loaded).toBe(false);
    expect(fake.callsOf('set_idle_threshold')).toEqual([]);
  });
});

describe('inactivity periods', () => {
  const tracking = () => useInactivityStore.getState().setPolicy({ ...DEFAULT_POLICY, enabled: true });
  /** The program killed with the period open, and started again by the same employee. */
  const startAfterKill = () => {
    resetInactivitySync();
    useInactivityStore.getState().reset();
    tracking();
    adoptHeldPeriods('demo:u1');
  };
  /** The service of the periods, its first reply held until `gate` is released. */
  const firstReplyHeld = (answer: unknown = { trackingEnabled: true }) => {
    const gate = deferred();
    const bodies: unknown[] = [];
    fake.http(serve({
      'POST /desktop-inactivity/me/periods': async (req) => {
        bodies.push(req.bodyJson());
        if (bodies.length === 1) await gate.promise;
        return ok(answer);
      },
    }));
    return { gate, bodies };
  };

  it('with tracking off nothing opens and nothing is sent', async () => {
    signedIn();
    openInactivityPeriod(30);
    await syncInactivityPeriods();
    expect(useInactivityStore.getState().open).toBeNull();
    expect(fake.requests).toHaveLength(0);
  });

  it('a period of 4 hours or more is dropped, not sent', async () => {
    signedIn();
    tracking();
    fake.http(serve({ 'POST /desktop-inactivity/me/periods': ok({ trackingEnabled: true }) }));
    vi.useFakeTimers({ now: 1_700_000_000_000, toFake: ['Date'] });
    openInactivityPeriod(0);
    vi.setSystemTime(Date.now() + 4 * 3600_000);
    await Promise.resolve();
    closeInactivityPeriod(0);
    expect(useInactivityStore.getState()).toMatchObject({ open: null, queue: [] });
  });

  // A period opens, its send accepted by the service or refused every time, and ends 4 h 30 min
  // later: closed by the running program, or by the next start after the program was killed.
  it.each<[string, boolean, () => void]>([
    ['the running program', true, () => closeInactivityPeriod(0)],
    ['the running program', false, () => closeInactivityPeriod(0)],
    ['the next start after a kill', true, startAfterKill],
    ['the next start after a kill', false, startAfterKill],
  ])('past the break window, closed by %s (opening accepted: %s): sent with its end only when the service has its opening', async (_name, accepted, close) => {
    signedIn();
    tracking();
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    let up = accepted;
    const sent: InactivityPeriod[] = [];
    fake.http(serve({
      'POST /desktop-inactivity/me/periods': (req) => {
        if (!up) return fail(503, 'DOWN', 'down');
        sent.push(...(req.bodyJson() as { periods: InactivityPeriod[] }).periods);
        return ok({ trackingEnabled: true });
      },
    }));
    adoptHeldPeriods('demo:u1');
    openInactivityPeriod(0);
    const { startedAt } = useInactivityStore.getState().open!;
    await vi.advanceTimersByTimeAsync(4.5 * 3600_000);
    up = true;
    close();
    await vi.advanceTimersByTimeAsync(0);
    await syncInactivityPeriods();

    const ends = sent.filter((p) => p.startedAt === startedAt && p.endedAt !== null);
    expect(ends.map((p) => Date.parse(p.endedAt!) - Date.parse(startedAt))).toEqual(accepted ? [expect.closeTo(4.5 * 3600_000, -4)] : []);
    const lines = fake.callsOf('append_log').map((a) => String(a.message)).filter((m) => m.includes('ran 270 min, past the break window'));
    expect(lines).toEqual([expect.stringContaining(accepted ? '→' : 'period dropped:')]);
    expect(useInactivityStore.getState()).toMatchObject({ open: null, queue: [] });
  });

  it('a period closed while a sync runs is sent by the next sync', async () => {
    signedIn();
    tracking();
    const { gate, bodies } = firstReplyHeld();
    useInactivityStore.setState({ queue: [{ startedAt: 'A', endedAt: 'A2' }] });
    const first = syncInactivityPeriods();
    useInactivityStore.setState((s) => ({ queue: [...s.queue, { startedAt: 'B', endedAt: 'B2' }] }));
    await syncInactivityPeriods(); // returns at once: one sync at a time
    gate.resolve();
    await first;
    expect(useInactivityStore.getState().queue).toEqual([{ startedAt: 'B', endedAt: 'B2' }]);
    await syncInactivityPeriods();
    expect(bodies).toEqual([{ periods: [{ startedAt: 'A', endedAt: 'A2' }] }, { periods: [{ startedAt: 'B', endedAt: 'B2' }] }]);
    expect(useInactivityStore.getState().queue).toEqual([]);
  });

  it('with a full queue, a period closed during a sync survives it, though the oldest left the front', async () => {
    signedIn();
    tracking();
    const gate = deferred();
    fake.http(serve({
      'POST /desktop-inactivity/me/periods': async () => {
        await gate.promise;
        return ok({ trackingEnabled: true });
      },
    }));
    vi.useFakeTimers({ now: 1_700_000_000_000, toFake: ['Date'] });
    const full = Array.from({ length: MAX_QUEUED_PERIODS }, (_, i) => ({ startedAt: `S${i}`, endedAt: `E${i}` }));
    useInactivityStore.setState({ queue: full });
    const sync = syncInactivityPeriods();
    openInactivityPeriod(120);
    closeInactivityPeriod(0); // the queue is full: S0 leaves the front for the new period
    const fresh = useInactivityStore.getState().queue.at(-1)!;
    expect(useInactivityStore.getState().queue[0].startedAt).toBe('S1');
    gate.resolve();
    await sync;
    expect(useInactivityStore.getState().queue).toEqual([fresh]);
  });

  it('the server turning tracking off empties the queue and the open period', async () => {
    signedIn();
    tracking();
    fake.http(serve({ 'POST /desktop-inactivity/me/periods': ok({ trackingEnabled: false }) }));
    useInactivityStore.setState({ queue: [{ startedAt: 'A', endedAt: 'A2' }], open: { startedAt: 'C', endedAt: null } });
    await syncInactivityPeriods();
    expect(fake.requests[0].bodyJson()).toEqual({ periods: [{ startedAt: 'A', endedAt: 'A2' }, { startedAt: 'C', endedAt: null }] });
    expect(useInactivityStore.getState()).toMatchObject({ queue: [], open: null });
  });

  it.each([
    ['tracking turned off', { trackingEnabled: false }],
    ['accepted', { trackingEnabled: true }],
  ])("a reply to an ended session's sync (%s) leaves the next employee's periods as they are", async (_name, answer) => {
    signedIn();
    tracking();
    const { gate } = firstReplyHeld(answer);
    adoptHeldPeriods('demo:u1');
    useInactivityStore.setState({ queue: [{ startedAt: 'A', endedAt: 'A2' }] });
    const sync = syncInactivityPeriods();
    endSessionLocally();
    const theirs = [{ startedAt: 'B', endedAt: 'B2' }];
    localStorage.setItem('held_for_employee', JSON.stringify({ 'demo:u2': { periods: theirs } }));
    tracking();
    adoptHeldPeriods('demo:u2');
    useInactivityStore.setState({ open: { startedAt: 'C', endedAt: null } });
    gate.resolve();
    await sync;
    expect(useInactivityStore.getState()).toMatchObject({ queue: theirs, open: { startedAt: 'C', endedAt: null } });
    expect(JSON.parse(localStorage.getItem('held_for_employee') ?? '{}')['demo:u2']).toEqual({ periods: theirs });
  });

  it('a way out while a sync runs ends the break in progress and sends it after that sync', async () => {
    signedIn();
    tracking();
    const { gate, bodies } = firstReplyHeld();
    openInactivityPeriod(700); // its sync is held
    const leaving = finishSessionWork();
    gate.resolve();
    await leaving;
    expect(bodies).toHaveLength(2);
    expect((bodies[1] as { periods: InactivityPeriod[] }).periods).toEqual([{ startedAt: expect.any(String), endedAt: expect.any(String) }]);
    expect(useInactivityStore.getState()).toMatchObject({ open: null, queue: [] });
  });

  it('a closed period is kept for the employee as it closes and forgotten once answered; an answer that changes nothing writes nothing', async () => {
    signedIn();
    tracking();
    let answered = 0;
    fake.http(serve({ 'POST /desktop-inactivity/me/periods': () => (answered++, ok({ trackingEnabled: true })) }));
    const other = { 'demo:u2': { periods: [{ startedAt: 'X', endedAt: 'X2' }] } };
    localStorage.setItem('held_for_employee', JSON.stringify(other));
    adoptHeldPeriods('demo:u1');
    const writes = vi.spyOn(Storage.prototype, 'setItem');
    const heldWrites = () => writes.mock.calls.filter(([key]) => key === 'held_for_employee').length;
    const held = () => JSON.parse(localStorage.getItem('held_for_employee') ?? '{}') as Record<string, { periods?: unknown[] }>;

    openInactivityPeriod(700); // the open period alone goes, and is answered
    await vi.waitFor(() => expect(answered).toBe(1));
    await flush();
    expect(heldWrites()).toBe(0);
    closeInactivityPeriod(0);
    expect(held()['demo:u1']?.periods).toEqual([useInactivityStore.getState().queue[0]]);
    expect(heldWrites()).toBe(1);
    await vi.waitFor(async () => {
      await syncInactivityPeriods();
      expect(held()).toEqual(other);
    });
  });
});
