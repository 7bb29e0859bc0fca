import { create } from 'zustand';
import { invoke } from '../shell';
import { rendererLog } from '../lib/log';
import { readOrder } from '../lib/readOrder';
import { isCurrentSession, sessionMark } from '../lib/sessionMark';
import { heldFor, holdFor, replaceHeld } from '../lib/heldForEmployee';
import { closeLeftOpen, forgetOpen, keepEnded, keepOpen, lastEnded } from '../lib/openItems';
import { beforeSessionEnd } from '../lib/sessionEnd';
import apiClient from '../api/client';

// The workspace's inactivity policy (read from the service, pushed to the native attendance
// guard) and the inactivity periods (breaks) sent to the service.

export interface BreakReason {
  code: string;
  label: string;
}

export interface InactivityPolicy {
  enabled: boolean;
  timeoutSeconds: number;
  allowRequests: boolean;
  heartbeatIntervalSeconds: number;
  heartbeatTimeoutMinutes: number;
  idleClockOutEnabled: boolean;
  idleClockOutSeconds: number;
  breakReasons: BreakReason[];
}

export interface InactivityPeriod {
  startedAt: string;
  endedAt: string | null;
}

/** The period in progress; `told` once the service has accepted a send that carried it. */
export interface OpenPeriod {
  startedAt: string;
  endedAt: null;
  told?: boolean;
}

export const DEFAULT_POLICY: InactivityPolicy = {
  enabled: false,
  timeoutSeconds: 600,
  allowRequests: true,
  heartbeatIntervalSeconds: 600,
  heartbeatTimeoutMinutes: 15,
  idleClockOutEnabled: true,
  idleClockOutSeconds: 600,
  breakReasons: [],
};

/**
 * The break window: a period this long or longer is dropped, not sent, unless the service already
 * has its opening (then it is closed there whatever its length).
 */
export const MAX_PERIOD_MS = 4 * 60 * 60 * 1000;
/** How often the break in progress is seen again on disk. */
export const OPEN_PERIOD_SEEN_MS = 5_000;
export const MAX_QUEUED_PERIODS = 100;

interface InactivityState {
  policy: InactivityPolicy;
  loaded: boolean;
  open: OpenPeriod | null;
  queue: InactivityPeriod[];
  setPolicy(policy: InactivityPolicy): void;
  reset(): void;
}

export const useInactivityStore = create<InactivityState>((set) => ({
  policy: DEFAULT_POLICY,
  loaded: false,
  open: null,
  queue: [],
  setPolicy: (policy) => set({ policy, loaded: true }),
  reset: () => set({ policy: DEFAULT_POLICY, loaded: false, open: null, queue: [] }),
}));

type Raw = Record<string, unknown>;

function obj(v: unknown): Raw {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : {};
}

/** Seconds from a seconds field, else a minutes field × 60 (10 min when both are absent). */
function thresholdSeconds(src: Raw, secondsKey: string, minutesKey: string): number {
  const value = src[secondsKey] !== undefined && src[secondsKey] !== null
    ? Number(src[secondsKey])
    : (src[minutesKey] !== undefined && src[minutesKey] !== null ? Number(src[minutesKey]) : 10) * 60;
  return Number.isFinite(value) && value >= 60 ? value : 600;
}

function positiveOr(v: unknown, fallback: number): number {
  const n = Number(v);
  return v === undefined || v === null || !Number.isFinite(n) || n === 0 ? fallback : n;
}

/** The policy record from the `data` of "/desktop-inactivity/me/policy". */
export function buildInactivityPolicy(data: unknown): InactivityPolicy {
  const d = obj(data);
  const inactivity = obj(d.inactivity);
  const heartbeat = obj(d.heartbeat);
  const idleClockOut = obj(d.idleClockOut);
  const reasons = Array.isArray(inactivity.breakReasons) ? inactivity.breakReasons : [];
  return {
    enabled: inactivity.enabled === true,
    timeoutSeconds: thresholdSeconds(inactivity, 'timeoutSeconds', 'timeoutMinutes'),
    allowRequests: inactivity.allowRequests !== false,
    heartbeatIntervalSeconds: positiveOr(heartbeat.intervalSeconds, 600),
    heartbeatTimeoutMinutes: positiveOr(heartbeat.timeoutMinutes, 15),
    idleClockOutEnabled: idleClockOut.enabled !== false,
    idleClockOutSeconds: thresholdSeconds(idleClockOut, 'thresholdSeconds', 'thresholdMinutes'),
    breakReasons: reasons
      .map(obj)
      .filter((r) => typeof r.code === 'string' && r.code !== '' && typeof r.label === 'string' && r.label !== '' && r.code !== 'other')
      .map((r) => ({ code: r.code as string, label: r.label as string })),
  };
}

/** The idle clock-out threshold in effect, seconds. */
export function idleClockOutThreshold(): number {
  const { loaded, policy } = useInactivityStore.getState();
  if (!loaded) return 600;
  const s = policy.idleClockOutSeconds;
  return Number.isFinite(s) && s >= 60 ? s : 600;
}

/** A whole, non-negative count as the native setters read it. */
export function wholeSeconds(n: number): number {
  return Number.isFinite(n) ? Math.max(0, Math.round(n)) : 0;
}

/**
 * Pushes the idle settings to the native attendance guard. Each setting goes on its own,
 * so that one refused call cannot leave another (idle clock-out above all) as it was.
 */
export async function pushInactivityPolicy(policy: InactivityPolicy): Promise<void> {
  const pushes: [string, Record<string, unknown>][] = [
    ['set_inactive_tracking', { enabled: policy.enabled, keepaliveSecs: wholeSeconds(policy.heartbeatIntervalSeconds) }],
    ['set_idle_threshold', { seconds: wholeSeconds(policy.idleClockOutSeconds) }],
    ['set_idle_clockout_enabled', { enabled: policy.idleClockOutEnabled }],
  ];
  for (const [cmd, args] of pushes) {
    try {
      await invoke(cmd, args);
    } catch (err) {
      if (err instanceof TypeError) return; // no native side at all
      rendererLog('warn', `[Inactivity] ${cmd} failed: ${String(err instanceof Error ? err.message : err)}`);
    }
  }
}

// Policy reads overlap (mount, each clock change, the 15-minute refresh): an older reply never
// replaces a later one, and a reply of a session that has ended is not kept.
let policyReads = readOrder();

export async function fetchInactivityPolicy(): Promise<void> {
  const mark = sessionMark();
  const turn = policyReads.begin();
  let policy: InactivityPolicy;
  try {
    const reply = await apiClient.get('/desktop-inactivity/me/policy');
    policy = buildInactivityPolicy((reply.data as { data?: unknown } | null)?.data);
  } catch {
    return;
  }
  if (!isCurrentSession(mark) || !turn.take()) return;
  const previous = useInactivityStore.getState().policy;
  useInactivityStore.getState().setPolicy(policy);
  if (
    previous.enabled !== policy.enabled ||
    previous.timeoutSeconds !== policy.timeoutSeconds ||
    previous.idleClockOutEnabled !== policy.idleClockOutEnabled ||
    previous.idleClockOutSeconds !== policy.idleClockOutSeconds
  ) {
    rendererLog(
      'info',
      `[Inactivity] policy: inactiveTracking=${policy.enabled} timeout=${policy.timeoutSeconds}s idleClockOut=${policy.idleClockOutEnabled} after=${policy.idleClockOutSeconds}s heartbeat=${policy.heartbeatIntervalSeconds}s`,
    );
  }
  await pushInactivityPolicy(policy);
  // Periods kept from an earlier session of this employee go once the policy is known.
  if (useInactivityStore.getState().queue.length > 0) void syncInactivityPeriods();
}

function isoAgo(idleSeconds: number): string {
  return new Date(Date.now() - Math.max(0, idleSeconds || 0) * 1000).toISOString();
}

/**
 * Opens the period of an absence that began `idleSeconds` ago. An absence that began before the
 * employee's last break ended (the program ended in it and started again, the employee still
 * away) is the same one: its period starts where that break ended, so the two never overlap and
 * the service holds the absence once. An end later than now (the wall clock set back) is no
 * break this one goes on from.
 */
export function openInactivityPeriod(idleSeconds: number): void {
  const { open, policy } = useInactivityStore.getState();
  if (open || !policy.enabled) return;
  const absentSince = Date.now() - Math.max(0, idleSeconds || 0) * 1000;
  const lastEnd = lastEnded(queueOwner, 'periods');
  const goesOn = lastEnd !== null && lastEnd > absentSince && lastEnd <= Date.now();
  const startedAt = new Date(goesOn ? lastEnd : absentSince).toISOString();
  useInactivityStore.setState({ open: { startedAt, endedAt: null } });
  rendererLog(
    'info',
    `[Inactivity] period opened at ${startedAt} (idle ${idleSeconds}s, timeout ${policy.timeoutSeconds}s)${goesOn ? ', where the break before it in this absence ended' : ''}`,
  );
  void syncInactivityPeriods();
}

/**
 * Whether a period that ran `ranMs` goes to the service: always within the break window; past it
 * only when the service has its opening, which would otherwise stay open there for good.
 */
function windowRule(startedAt: string, ranMs: number, told: boolean): { kept: boolean; note: string } {
  if (ranMs < MAX_PERIOD_MS) return { kept: true, note: '' };
  const minutes = Math.round(ranMs / 60000);
  if (!told) {
    rendererLog('info', `[Inactivity] period dropped: ${startedAt} ran ${minutes} min, past the break window`);
    return { kept: false, note: '' };
  }
  return { kept: true, note: ` (ran ${minutes} min, past the break window; the service has its opening)` };
}

export function closeInactivityPeriod(idleSeconds: number): void {
  const { open, queue } = useInactivityStore.getState();
  if (!open) return;
  const endedAt = isoAgo(idleSeconds);
  const { kept, note } = windowRule(open.startedAt, Date.parse(endedAt) - Date.parse(open.startedAt), open.told === true);
  if (!kept) {
    useInactivityStore.setState({ open: null });
    return;
  }
  keepEnded(queueOwner, 'periods', Date.parse(endedAt));
  const next = [...queue, { startedAt: open.startedAt, endedAt }].slice(-MAX_QUEUED_PERIODS);
  useInactivityStore.setState({ queue: next, open: null });
  rendererLog('info', `[Inactivity] period closed ${open.startedAt} → ${endedAt}${note}`);
  void syncInactivityPeriods();
}

let syncing: Promise<void> | null = null;

export function syncInactivityPeriods(): Promise<void> {
  if (syncing) return Promise.resolve();
  const { policy, queue, open } = useInactivityStore.getState();
  if (!policy.enabled) return Promise.resolve();
  const periods: InactivityPeriod[] = [...queue];
  if (open) periods.push({ startedAt: open.startedAt, endedAt: null });
  if (periods.length === 0) return Promise.resolve();
  syncing = sendPeriods(periods, queue);
  return syncing;
}

async function sendPeriods(periods: InactivityPeriod[], queue: InactivityPeriod[]): Promise<void> {
  const mark = sessionMark();
  try {
    const reply = await apiClient.post('/desktop-inactivity/me/periods', { periods });
    // Answered after its session ended: the queue is another session's now (what was sent stays
    // held for its employee and goes again, the service keys periods by their start).
    if (!isCurrentSession(mark)) return;
    const tracking = (reply.data as { data?: { trackingEnabled?: unknown } } | null)?.data?.trackingEnabled;
    if (tracking === false) {
      useInactivityStore.setState({ queue: [], open: null });
    } else {
      // The service has the opening of the period in progress: whatever its length, it is
      // closed there when it ends.
      const carried = periods.at(-1);
      const { open } = useInactivityStore.getState();
      if (carried?.endedAt === null && open && open.startedAt === carried.startedAt && !open.told) {
        useInactivityStore.setState({ open: { ...open, told: true } });
      }
      // The periods sent leave the queue by identity: while the sync ran, a newly closed period
      // may have pushed the oldest off the front of a full queue.
      // An answer that removes nothing (only the open period was sent) leaves the queue as it is.
      const sent = new Set(queue);
      if (sent.size > 0) useInactivityStore.setState((s) => ({ queue: s.queue.filter((p) => !sent.has(p)) }));
    }
  } catch {
    /* kept for the next sync */
  } finally {
    syncing = null;
  }
}

/**
 * Every way out of a session and of the program, while the session's tokens are still stored:
 * the break in progress ends at this instant (the employee is at the computer, or the program
 * goes), and the queue is sent, after a sync already running. What is not answered stays held
 * for the employee; the way out's own limit bounds the wait.
 */
async function endBreaksOnLeaving(): Promise<void> {
  const running = syncing;
  closeInactivityPeriod(0);
  await running;
  await (syncing ?? syncInactivityPeriods());
  const left = useInactivityStore.getState().queue.length;
  if (left > 0) rendererLog('warn', `[Inactivity] leaving: ${left} closed period(s) could not be sent — kept for the employee's next session`);
}

beforeSessionEnd(endBreaksOnLeaving);

/** One entry per start, the latest of each, in order: the service keys periods by their start. */
function onePerStart(items: InactivityPeriod[]): InactivityPeriod[] {
  const last = new Map(items.map((p, i) => [p.startedAt, i]));
  return items.filter((p, i) => last.get(p.startedAt) === i).slice(-MAX_QUEUED_PERIODS);
}

// The closed periods not yet accepted are kept for the employee of the session as the queue
// changes (a period closes, the service answers), so a program that ends at any moment keeps
// them; the queue is not written otherwise. The period in progress is kept on disk beside them,
// seen again every 5 s while it lasts; its record goes when the period closes, right after the
// queue that holds it now, or when it is dropped. A session that ends without closing it (a
// refused renewal) leaves the record for its employee.
let queueOwner: string | null = null;
let seenTimer: ReturnType<typeof setInterval> | null = null;

function stopSeeing(): void {
  if (seenTimer !== null) clearInterval(seenTimer);
  seenTimer = null;
}

useInactivityStore.subscribe((state, before) => {
  if (state.queue !== before.queue) replaceHeld(queueOwner, 'periods', state.queue);
  if (state.open === before.open) return;
  stopSeeing();
  const { open } = state;
  if (!open) {
    forgetOpen(queueOwner, 'periods');
    return;
  }
  const owner = queueOwner;
  const seen = () => keepOpen(owner, 'periods', { startedAt: open.startedAt, told: open.told === true }, Date.now());
  seen();
  seenTimer = setInterval(seen, OPEN_PERIOD_SEEN_MS);
});

/**
 * The break an earlier run of `owner` left open (the program ended, or the session, without
 * closing it) is closed at the moment it was last seen and held, to go with the queue: the
 * service then has no break open. Past the break window it is dropped, as a closed one would be,
 * unless the service has its opening.
 */
function closePeriodLeftOpen(owner: string | null): void {
  if (useInactivityStore.getState().open) return; // this session's own
  closeLeftOpen<{ startedAt: string; told?: unknown }, InactivityPeriod>(owner, 'periods', (left) => {
    const start = Date.parse(left.startedAt);
    if (!Number.isFinite(start)) return null;
    const end = Math.max(start, left.seenAt);
    const { kept, note } = windowRule(left.startedAt, end - start, left.told === true);
    if (!kept) return null;
    keepEnded(owner, 'periods', end);
    const endedAt = new Date(end).toISOString();
    rendererLog('info', `[Inactivity] period left open by an earlier run closed ${left.startedAt} → ${endedAt}${note}`);
    return { startedAt: left.startedAt, endedAt };
  });
}

/**
 * A session ends (sign-out, a refused renewal): the queue stays held for `owner`, the employee
 * of that session, and is no longer written when the store is reset.
 */
export function holdUnsentPeriods(owner: string | null): void {
  if (owner !== queueOwner) holdFor(owner, 'periods', useInactivityStore.getState().queue, onePerStart);
  queueOwner = null;
}

/** A session of `owner` begins: the periods held for that employee wait in the queue again. */
export function adoptHeldPeriods(owner: string | null): void {
  queueOwner = owner;
  closePeriodLeftOpen(owner);
  const held = heldFor<InactivityPeriod>(owner, 'periods');
  if (held.length === 0) return;
  useInactivityStore.setState((s) => ({ queue: onePerStart([...held, ...s.queue]) }));
  void syncInactivityPeriods();
}

export function resetInactivitySync(): void {
  stopSeeing();
  syncing = null;
  queueOwner = null;
  policyReads = readOrder();
}
