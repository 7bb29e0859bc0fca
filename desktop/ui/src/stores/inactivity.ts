import { create } from 'zustand';
import { invoke } from '../shell';
import { rendererLog } from '../lib/log';
import { readOrder } from '../lib/readOrder';
import { isCurrentSession, sessionMark } from '../lib/sessionMark';
import { holdFor, replaceHeld, takeHeldFor } from '../lib/heldForEmployee';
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

/** The longest inactivity period kept; a longer one is dropped, not sent. */
export const MAX_PERIOD_MS = 4 * 60 * 60 * 1000;
export const MAX_QUEUED_PERIODS = 100;

interface InactivityState {
  policy: InactivityPolicy;
  loaded: boolean;
  open: InactivityPeriod | null;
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

export function openInactivityPeriod(idleSeconds: number): void {
  const { open, policy } = useInactivityStore.getState();
  if (open || !policy.enabled) return;
  const startedAt = isoAgo(idleSeconds);
  useInactivityStore.setState({ open: { startedAt, endedAt: null } });
  rendererLog('info', `[Inactivity] period opened at ${startedAt} (idle ${idleSeconds}s, timeout ${policy.timeoutSeconds}s)`);
  void syncInactivityPeriods();
}

export function closeInactivityPeriod(idleSeconds: number): void {
  const { open, queue } = useInactivityStore.getState();
  if (!open) return;
  const endedAt = isoAgo(idleSeconds);
  const ranMs = Date.parse(endedAt) - Date.parse(open.startedAt);
  if (ranMs >= MAX_PERIOD_MS) {
    rendererLog('info', `[Inactivity] period dropped: ${open.startedAt} ran ${Math.round(ranMs / 60000)} min, past the break window`);
    useInactivityStore.setState({ open: null });
    return;
  }
  const next = [...queue, { startedAt: open.startedAt, endedAt }].slice(-MAX_QUEUED_PERIODS);
  useInactivityStore.setState({ queue: next, open: null });
  rendererLog('info', `[Inactivity] period closed ${open.startedAt} → ${endedAt}`);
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
  try {
    const reply = await apiClient.post('/desktop-inactivity/me/periods', { periods });
    const tracking = (reply.data as { data?: { trackingEnabled?: unknown } } | null)?.data?.trackingEnabled;
    if (tracking === false) {
      useInactivityStore.setState({ queue: [], open: null });
    } else {
      // The periods sent leave the queue by identity: while the sync ran, a newly closed period
      // may have pushed the oldest off the front of a full queue.
      const sent = new Set(queue);
      useInactivityStore.setState((s) => ({ queue: s.queue.filter((p) => !sent.has(p)) }));
    }
  } catch {
    /* kept for the next sync */
  } finally {
    syncing = null;
  }
}

/** How long the sign-out waits for the periods to go out. */
export const SIGN_OUT_SEND_MS = 5_000;

/** Sends what is queued, after a sync already running, waiting at most `limitMs`. */
async function sendQueued(limitMs: number): Promise<void> {
  const send = async () => {
    if (syncing) await syncing;
    await syncInactivityPeriods();
  };
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([send(), new Promise<void>((resolve) => { timer = setTimeout(resolve, limitMs); })]);
  clearTimeout(timer);
}

/**
 * At sign-out, while the employee's tokens are still stored: the period in progress ends now
 * (the employee is at the computer), and what is queued is sent, after a sync already running.
 * What still fails is kept for the employee by the session's end (`holdUnsentPeriods`).
 */
export async function sendPeriodsBeforeSignOut(): Promise<void> {
  closeInactivityPeriod(0);
  await sendQueued(SIGN_OUT_SEND_MS);
  const left = useInactivityStore.getState().queue.length;
  if (left > 0) rendererLog('warn', `[Inactivity] sign-out: ${left} closed period(s) could not be sent — kept for the employee's next sign-in`);
}

/** One entry per start, the latest of each, in order: the service keys periods by their start. */
function onePerStart(items: InactivityPeriod[]): InactivityPeriod[] {
  const last = new Map(items.map((p, i) => [p.startedAt, i]));
  return items.filter((p, i) => last.get(p.startedAt) === i).slice(-MAX_QUEUED_PERIODS);
}

/**
 * A session ends (sign-out, a refused renewal): the closed periods not yet accepted are kept
 * for `owner`, the employee of that session, before the store is reset.
 */
export function holdUnsentPeriods(owner: string | null): void {
  holdFor(owner, 'periods', useInactivityStore.getState().queue, onePerStart);
}

/** A session of `owner` begins: the periods kept for that employee wait in the queue again. */
export function adoptHeldPeriods(owner: string | null): void {
  const held = takeHeldFor<InactivityPeriod>(owner, 'periods');
  if (held.length === 0) return;
  useInactivityStore.setState((s) => ({ queue: onePerStart([...held, ...s.queue]) }));
  void syncInactivityPeriods();
}

/**
 * The program ends (an update's restart or hand-over, a close): the period in progress ends at
 * this instant, and the queue is kept for `owner` before it is sent, so what the program could
 * not send before it went goes with the employee's next session. The service keys periods by
 * their start, so one sent twice is the same period.
 */
export async function keepPeriodsAtProgramEnd(owner: string | null, limitMs = SIGN_OUT_SEND_MS): Promise<void> {
  closeInactivityPeriod(0);
  replaceHeld(owner, 'periods', useInactivityStore.getState().queue);
  await sendQueued(limitMs);
  replaceHeld(owner, 'periods', useInactivityStore.getState().queue);
}

export function resetInactivitySync(): void {
  syncing = null;
  policyReads = readOrder();
}
