import { apiPost } from '../api/client';
import { readLocal, writeLocal } from '../api/storage';
import { safeInvoke } from '../lib/log';
import { forgetHeld, heldFor, holdFor, trimHeld, without, type HeldKind } from '../lib/heldForEmployee';
import { closeLeftOpen, closeOpen, keepOpen, type LeftOpen } from '../lib/openItems';
import { useBlockedAppStore, useIdleIntegrityStore } from '../stores/desktopConfig';
import {
  captureOwner,
  type CaptureOwner,
  flushPendingScreenshots,
  hammingHex,
  hasScreenRecordingPermission,
  isAgentWindow,
  isBrowserApp,
  refusesTheData,
  matchBlockedApp,
  normaliseDomains,
  uploadScreenshotViaPresign,
} from './helpers';

// The monitoring loops of the desktop tracking. Each `start…` begins a fresh run and returns
// the function that stops it; a pass that finds its run stopped after an await drops its work.
// Stopping sends what the run still holds; its promise settles once those last sends have ended,
// so a way out can let them go out while the session's tokens are still stored. What they collect
// for the service is kept for the employee until the service answers (`uploadQueue`).

export interface ActiveWindowInfo {
  app_name?: string | null;
  title?: string | null;
  process_id?: number | null;
  process_path?: string | null;
}

export type Stop = () => Promise<void>;

const activeWindow = () => safeInvoke<ActiveWindowInfo>('get_active_window_info');

async function idleSeconds(): Promise<number> {
  const n = Number(await safeInvoke<number>('get_idle_time'));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

const isoNow = () => new Date().toISOString();

class Run {
  stopped = false;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private intervals: ReturnType<typeof setInterval>[] = [];

  after(ms: number, fn: () => void): void {
    this.timers.push(setTimeout(() => !this.stopped && fn(), ms));
  }

  every(ms: number, fn: () => void): void {
    this.intervals.push(setInterval(() => !this.stopped && fn(), ms));
  }

  /** The run's stop: the first call ends the timers and runs `last`; every call gets its promise. */
  stopper(last: () => Promise<unknown> | void = () => undefined): Stop {
    let ended: Promise<void> | null = null;
    return () => {
      if (ended) return ended;
      this.stopped = true;
      this.timers.forEach(clearTimeout);
      this.intervals.forEach(clearInterval);
      let sent: Promise<unknown> | void;
      try {
        sent = last();
      } catch {
        sent = undefined;
      }
      ended = Promise.resolve(sent).then(
        () => undefined,
        () => undefined,
      );
      return ended;
    };
  }
}

/** Runs one pass at a time: a tick that finds the previous pass still running is skipped. */
function serial(pass: () => Promise<void>): () => void {
  let busy = false;
  return () => {
    if (busy) return;
    busy = true;
    pass().finally(() => {
      busy = false;
    });
  };
}

/** One kind of collected items and how it goes to the service. */
interface HeldUpload<T> {
  kind: HeldKind;
  send(items: T[]): Promise<unknown>;
  /** What the kind may hold once a send of it has failed. */
  trim(items: T[]): T[];
}

/** What is on its way to the service now, per owner and kind: no other send takes it meanwhile. */
const onTheirWay = new Map<string, unknown[]>();

/**
 * Sends what is held of `upload`'s kind for the capture's owner and not already on its way. The
 * service's answer forgets what was sent, as does a refusal of the data itself; any other failure
 * leaves it held, within the kind's bound, for the next send of this run or of a later one. The
 * bound counts nothing another send still carries: that send's answer may yet forget it.
 * Nothing goes once the capture's session has ended.
 */
async function sendHeld<T>(upload: HeldUpload<T>, capture: CaptureOwner): Promise<void> {
  const { owner } = capture;
  if (owner === null || !capture.live()) return;
  const key = `${owner}\u0001${upload.kind}`;
  const busy = (onTheirWay.get(key) ?? []) as T[];
  const batch = without(heldFor<T>(owner, upload.kind), busy);
  if (batch.length === 0) return;
  onTheirWay.set(key, [...busy, ...batch]);
  try {
    await upload.send(batch);
    forgetHeld(owner, upload.kind, batch);
  } catch (err) {
    if (refusesTheData(err)) forgetHeld(owner, upload.kind, batch);
    else trimHeld(owner, upload.kind, upload.trim, without((onTheirWay.get(key) ?? []) as T[], batch));
  } finally {
    onTheirWay.set(key, without(onTheirWay.get(key) ?? [], batch));
  }
}

/**
 * Items for a batched upload, made for the employee signed in when the run began: each is kept
 * for that employee as it is made, so a program that ends at any moment loses none of them, and
 * goes with the next upload of that employee (in this run or a later one), never another's.
 */
function uploadQueue<T>(upload: HeldUpload<T>) {
  const capture = captureOwner();
  return {
    owner: capture.owner,
    push: (item: T) => holdFor(capture.owner, upload.kind, [item]),
    upload: () => sendHeld(upload, capture),
  };
}

// ---- screenshots ----

export const SCREENSHOT_FIRST_MS = 3_000;
export const CONFIRM_FIRST_MS = 8_000;
export const CONFIRM_PERIOD_MS = 1_800_000;

/** The longest delay a timer can wait: a longer one fires at once. */
export const LONGEST_TIMER_MS = 2 ** 31 - 1;

/** At least 10 s; an interval past the timer's range waits as long as the timer can. */
export function screenshotPeriodMs(intervalSeconds: number): number {
  return Math.min(Math.max(10, intervalSeconds) * 1000, LONGEST_TIMER_MS);
}

export function startScreenshots(intervalSeconds: number): Stop {
  const run = new Run();
  const capture = serial(async () => {
    // Whose screenshot this is is fixed now; a stop or a session end at any await drops it.
    const session = captureOwner();
    const mine: CaptureOwner = { owner: session.owner, live: () => !run.stopped && session.live() };
    if (!(await hasScreenRecordingPermission(false)) || !mine.live()) return;
    const image = await safeInvoke<string>('capture_screenshot');
    if (!mine.live() || typeof image !== 'string' || image === '') return;
    const win = await activeWindow();
    if (!mine.live()) return;
    const meta = { capturedAt: isoNow(), activeApp: win?.app_name || null, activeWindowTitle: win?.title || null };
    if (await uploadScreenshotViaPresign(image, meta, mine)) return;
    if (!mine.live()) return;
    await apiPost('/desktop-tracking/me/screenshots', { ...meta, imageBase64: image }).catch(() => undefined);
  });
  const flush = () => flushPendingScreenshots().catch(() => undefined);
  run.after(SCREENSHOT_FIRST_MS, () => {
    capture();
    run.every(screenshotPeriodMs(intervalSeconds), capture);
  });
  run.after(CONFIRM_FIRST_MS, () => void flush());
  run.every(CONFIRM_PERIOD_MS, () => void flush());
  return run.stopper(flush);
}

// ---- application usage ----

export interface AppUsageSegment {
  appName: string;
  windowTitle: string;
  isBrowser: boolean;
  startedAt: string;
  endedAt: string;
  durationSeconds: number;
}

export const USAGE_SAMPLE_MS = 5_000;
export const USAGE_UPLOAD_MS = 1_800_000;
const USAGE_KEPT = 5_000;

const USAGE: HeldUpload<AppUsageSegment> = {
  kind: 'appUsage',
  send: (segments) => apiPost('/desktop-tracking/me/app-usage', { segments }),
  trim: (items) => items.slice(0, USAGE_KEPT),
};

/** The segment in front as it is kept on disk while open: the start as ISO text. */
interface OpenSegment {
  appName: string;
  windowTitle: string;
  isBrowser: boolean;
  startedAt: string;
}

/** A segment from `startMs` to `endMs`, or null when it lasted less than a second. */
function segmentOf(open: OpenSegment, startMs: number, endMs: number): AppUsageSegment | null {
  const seconds = Math.round((endMs - startMs) / 1000);
  if (seconds < 1) return null;
  return { ...open, endedAt: new Date(endMs).toISOString(), durationSeconds: seconds };
}

/** Employees whose segment in front a usage run of this page keeps open now. */
const keptOpenHere = new Set<string>();

/**
 * The segment in front that an earlier run of `owner` left open (the program ended without
 * closing it) is closed at the moment that run last saw it and held with the rest.
 */
function closeSegmentLeftOpen(owner: string | null): void {
  if (owner === null || keptOpenHere.has(owner)) return;
  closeLeftOpen<OpenSegment, AppUsageSegment>(owner, 'appUsage', (left: LeftOpen<OpenSegment>) => {
    const startMs = Date.parse(left.startedAt);
    if (!Number.isFinite(startMs) || typeof left.appName !== 'string') return null;
    const { appName, windowTitle, isBrowser, startedAt } = left;
    return segmentOf({ appName, windowTitle: String(windowTitle ?? ''), isBrowser: isBrowser === true, startedAt }, startMs, left.seenAt);
  });
}

export function startAppUsage(): Stop {
  const run = new Run();
  let current: { segment: OpenSegment; key: string; startMs: number } | null = null;
  const waiting = uploadQueue(USAGE);
  const { owner } = waiting;
  // The segment in front is kept on disk while it is open, renewed at every sample.
  closeSegmentLeftOpen(owner);
  if (owner !== null) keptOpenHere.add(owner);

  /** Closes the current segment at `endMs`, holding it in place of its record; `next` opens after it. */
  const close = (endMs: number, next: typeof current) => {
    if (!current && !next) return;
    const closed = current && segmentOf(current.segment, current.startMs, endMs);
    closeOpen(owner, 'appUsage', closed ? [closed] : [], next && { item: next.segment, seenAt: endMs });
    current = next;
  };

  const sample = serial(async () => {
    const win = await activeWindow();
    if (run.stopped || !win) return;
    const appName = win.app_name || 'Unknown';
    const windowTitle = win.title || '';
    const key = `${appName}\u0001${windowTitle}`;
    const now = Date.now();
    if (current?.key === key) {
      keepOpen(owner, 'appUsage', current.segment, now);
      return;
    }
    const segment = { appName, windowTitle, isBrowser: isBrowserApp(appName), startedAt: new Date(now).toISOString() };
    close(now, { segment, key, startMs: now });
  });

  const upload = async () => {
    const now = Date.now();
    if (current) close(now, { ...current, segment: { ...current.segment, startedAt: new Date(now).toISOString() }, startMs: now });
    await waiting.upload();
  };

  sample();
  run.every(USAGE_SAMPLE_MS, sample);
  run.every(USAGE_UPLOAD_MS, () => void upload());
  return run.stopper(() => {
    close(Date.now(), null);
    if (owner !== null) keptOpenHere.delete(owner);
    return waiting.upload();
  });
}

// ---- synthetic presence: frozen screen ----

export interface ActivitySample {
  sampledAt: string;
  intervalSeconds: number;
  idleSeconds: number;
  appearedActive: boolean;
  screenChanged: boolean;
  windowChanged: boolean;
  activeApp: string | null;
}

export const FROZEN_SAMPLE_MS = 60_000;
export const SAMPLES_UPLOAD_MS = 300_000;
const SAMPLES_KEPT = 500;
const ACTIVE_BELOW_S = 60;
const CHANGED_FROM_BITS = 6;
const FROZEN_STREAK = 5;

const SAMPLES: HeldUpload<ActivitySample> = {
  kind: 'activitySamples',
  send: (samples) => apiPost('/desktop-tracking/me/activity-samples', { samples }),
  trim: (items) => items.slice(-SAMPLES_KEPT),
};

const snoozed = () => Date.now() < useIdleIntegrityStore.getState().snoozeUntilMs;

function clearVerdict(reason: 'frozen-screen' | 'periodic-input'): void {
  const s = useIdleIntegrityStore.getState();
  if (s.syntheticSuspected && s.reason === reason) s.clearSuspected();
}

export function startFrozenScreenDetector(): Stop {
  const run = new Run();
  const queued = uploadQueue(SAMPLES);
  let prevPrint: string | null = null;
  let prevKey: string | null = null;
  let first = true;
  let streak = 0;
  let frozenSince: number | null = null;

  const sample = serial(async () => {
    const idle = await idleSeconds();
    if (run.stopped) return;
    const win = await activeWindow();
    if (run.stopped) return;
    const raw = await safeInvoke<string>('screen_fingerprint');
    if (run.stopped) return;
    const print = typeof raw === 'string' && raw !== '' ? raw : null;
    const key = win ? `${win.app_name ?? ''}|${win.title ?? ''}` : null;
    const windowChanged = first || key === null || prevKey === null || key !== prevKey;
    first = false;
    const distance = hammingHex(prevPrint, print);
    const screenChanged = distance === null || distance >= CHANGED_FROM_BITS;
    const appearedActive = idle < ACTIVE_BELOW_S;
    queued.push({
      sampledAt: isoNow(),
      intervalSeconds: 60,
      idleSeconds: idle,
      appearedActive,
      screenChanged,
      windowChanged,
      activeApp: win?.app_name || null,
    });
    const frozen = appearedActive && print !== null && !screenChanged && !windowChanged;
    if (snoozed()) {
      streak = 0;
      frozenSince = null;
    } else if (frozen) {
      frozenSince ??= Date.now();
      streak += 1;
      if (streak >= FROZEN_STREAK) useIdleIntegrityStore.getState().setSuspected('frozen-screen', frozenSince);
    } else {
      streak = 0;
      frozenSince = null;
      clearVerdict('frozen-screen');
    }
    if (print !== null) prevPrint = print;
    if (key !== null) prevKey = key;
  });

  sample();
  run.every(FROZEN_SAMPLE_MS, sample);
  run.every(SAMPLES_UPLOAD_MS, () => void queued.upload());
  return run.stopper(() => {
    streak = 0;
    clearVerdict('frozen-screen');
    return queued.upload();
  });
}

// ---- synthetic presence: periodic input ----

export const PERIODIC_SAMPLE_MS = 5_000;
const EDGE_QUIET_S = 25;
const EDGE_INPUT_S = 8;
const MIN_INTERVAL_S = 20;
const MAX_INTERVAL_S = 600;
const FEWEST_INTERVALS = 5;
const MOST_INTERVALS = 8;
const MAX_DEVIATION_S = 6;

export function startPeriodicInputDetector(): Stop {
  const run = new Run();
  let previousIdle = 0;
  let lastEdge: number | null = null;
  let firstEdge: number | null = null;
  let intervals: number[] = [];

  const sample = serial(async () => {
    const idle = await idleSeconds();
    if (run.stopped) return;
    const previous = previousIdle;
    previousIdle = idle;
    if (snoozed()) {
      intervals = [];
      firstEdge = null;
      lastEdge = null;
      return;
    }
    if (!(previous >= EDGE_QUIET_S && idle <= EDGE_INPUT_S)) return;
    const now = Date.now();
    if (lastEdge !== null) {
      const interval = (now - lastEdge) / 1000;
      if (interval >= MIN_INTERVAL_S && interval < MAX_INTERVAL_S) {
        firstEdge ??= lastEdge;
        intervals = [...intervals, interval].slice(-MOST_INTERVALS);
      } else {
        intervals = [];
        firstEdge = null;
        clearVerdict('periodic-input');
        lastEdge = now;
        return;
      }
    }
    lastEdge = now;
    if (intervals.length >= FEWEST_INTERVALS && firstEdge !== null) {
      const sorted = [...intervals].sort((a, b) => a - b);
      const median = sorted[Math.floor(sorted.length / 2)];
      const deviation = Math.max(...intervals.map((i) => Math.abs(i - median)));
      if (deviation <= MAX_DEVIATION_S) useIdleIntegrityStore.getState().setSuspected('periodic-input', firstEdge);
    }
  });

  sample();
  run.every(PERIODIC_SAMPLE_MS, sample);
  return run.stopper(() => clearVerdict('periodic-input'));
}

// ---- blocked applications ----

export const BLOCKED_CHECK_MS = 3_000;

export function startBlockedAppWatch(blockedApps: string[]): Stop {
  const run = new Run();
  const check = serial(async () => {
    if (useBlockedAppStore.getState().target) return;
    const win = await activeWindow();
    if (run.stopped || !win || isAgentWindow(win.app_name, win.process_path)) return;
    const match = matchBlockedApp(win.app_name ?? '', blockedApps, win.process_path);
    if (match === null || typeof win.process_id !== 'number') return;
    useBlockedAppStore.getState().show({
      matchedValue: match,
      appName: win.app_name || match,
      pid: win.process_id,
      windowTitle: win.title || '',
    });
  });
  check();
  run.every(BLOCKED_CHECK_MS, check);
  return run.stopper();
}

// ---- hosts block and the privileged helper ----

const HOSTS_REPEAT_MS = 600_000;
let lastHostsWrite: { signature: string; until: number } | null = null;

export async function syncHostsBlock(blockedDomains: string[]): Promise<void> {
  const current = await safeInvoke<string[]>('read_hosts_block');
  if (!Array.isArray(current)) return;
  const wanted = normaliseDomains(blockedDomains);
  const signature = wanted.join(',');
  if (signature === normaliseDomains(current).join(',')) return;
  const now = Date.now();
  if (lastHostsWrite && lastHostsWrite.signature === signature && now < lastHostsWrite.until) return;
  lastHostsWrite = { signature, until: now + HOSTS_REPEAT_MS };
  await safeInvoke('write_hosts_block', { domains: wanted });
}

export const HELPER_ATTEMPT_KEY = 'qorva_helper_install_attempt';
const HELPER_ATTEMPT_GAP_MS = 6 * 3_600_000;

/** One automatic installation attempt; true when this mount is done trying. */
export async function maybeInstallHelper(): Promise<boolean> {
  const status = await safeInvoke<boolean>('privileged_helper_status');
  if (status === null || status === true) return false;
  const last = Number(readLocal(HELPER_ATTEMPT_KEY));
  if (Number.isFinite(last) && last > 0 && Date.now() - last < HELPER_ATTEMPT_GAP_MS) return false;
  writeLocal(HELPER_ATTEMPT_KEY, String(Date.now()));
  await safeInvoke('install_privileged_helper');
  return true;
}

/**
 * Sends the usage and samples held for the signed-in employee, from earlier runs too, with the
 * segment an earlier run left open, closed where it was last seen.
 */
export async function sendHeldUploads(): Promise<void> {
  const capture = captureOwner();
  closeSegmentLeftOpen(capture.owner);
  await Promise.all([sendHeld(USAGE, capture), sendHeld(SAMPLES, capture)]);
}

/** Tests begin each case as a fresh page load. */
export function resetTrackingModuleState(): void {
  lastHostsWrite = null;
  onTheirWay.clear();
  keptOpenHere.clear();
}
