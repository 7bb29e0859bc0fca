import { AxiosError } from 'axios';
import apiClient, { confirmScreenshots, presignScreenshots, putBinaryToS3 } from '../api/client';
import { PRODUCT_NAME } from '../api/config';
import { readLocal, writeLocal } from '../api/storage';
import { useAuthStore } from '../stores/auth';
import { base64ToBytes } from '../shell/bytes';
import { safeInvoke } from '../lib/log';
import { isCurrentSession, sessionMark } from '../lib/sessionMark';
import { openExternal } from '../lib/openExternal';
import { employeeOwner } from '../lib/heldForEmployee';

// The pure rules and the upload steps of the desktop tracking.

export { base64ToBytes };

export async function hasScreenRecordingPermission(prompt = false): Promise<boolean> {
  return (await safeInvoke<boolean>('has_screen_recording_permission', { prompt })) !== false;
}

export function openScreenRecordingSettings(): Promise<boolean> {
  return openExternal('x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture');
}

const BROWSER_MARKS = ['chrome', 'edge', 'msedge', 'firefox', 'brave', 'opera', 'vivaldi', 'chromium', 'arc', 'safari', 'browser'];

export function isBrowserApp(appName: string): boolean {
  const name = appName.toLowerCase();
  return BROWSER_MARKS.some((mark) => name.includes(mark));
}

const PROGRAM_EXTENSION = /\.(exe|app|lnk|bat|cmd)$/i;

function withoutExtension(name: string): string {
  return name.replace(PROGRAM_EXTENSION, '');
}

/** The blocked-list entry (as written) that the application matches, or null. */
export function matchBlockedApp(appName: string, blocked: string[], processPath?: string | null): string | null {
  const candidates: string[] = [];
  const add = (raw: string) => {
    const c = raw.trim().toLowerCase();
    candidates.push(c, withoutExtension(c));
  };
  add(appName);
  if (processPath) add(processPath.split(/[\\/]/).pop() ?? '');
  const names = candidates.filter((c) => c !== '');
  for (const entry of blocked) {
    const e = entry.trim().toLowerCase();
    if (e === '') continue;
    const bare = withoutExtension(e);
    const forms = bare === '' ? [e] : [e, bare];
    if (names.some((c) => forms.some((f) => c === f || c.includes(f)))) return entry;
  }
  return null;
}

/** The agent's own executable, without extension, on every platform. */
export const AGENT_EXECUTABLE = 'qorva-desktop';

/**
 * True for a window of the agent itself. Its warning brings it to the front, and a short
 * blocked entry ("hr", "desktop") would otherwise match it and close the agent.
 */
export function isAgentWindow(appName: string | null | undefined, processPath?: string | null): boolean {
  const file = withoutExtension((processPath ?? '').split(/[\\/]/).pop()?.trim().toLowerCase() ?? '');
  if (file === AGENT_EXECUTABLE) return true;
  const name = withoutExtension((appName ?? '').trim().toLowerCase());
  return name === AGENT_EXECUTABLE || name === PRODUCT_NAME.toLowerCase();
}

export function normaliseDomains(list: string[]): string[] {
  const out = new Set<string>();
  for (const entry of list) {
    let d = String(entry).trim().toLowerCase();
    d = d.replace(/^https?:\/\//, '').replace(/^www\./, '');
    for (const cut of ['/', '?', ':']) {
      const i = d.indexOf(cut);
      if (i >= 0) d = d.slice(0, i);
    }
    d = d.trim();
    if (d !== '' && d.includes('.') && !/\s/.test(d)) out.add(d);
  }
  return [...out].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** Differing bits of two 16-digit hexadecimal fingerprints, or null when either is not one. */
export function hammingHex(a: unknown, b: unknown): number | null {
  const hex = /^[0-9a-fA-F]{16}$/;
  if (typeof a !== 'string' || typeof b !== 'string' || !hex.test(a) || !hex.test(b)) return null;
  let bits = 0;
  for (let i = 0; i < 16; i++) {
    let x = parseInt(a[i], 16) ^ parseInt(b[i], 16);
    while (x) {
      bits += x & 1;
      x >>= 1;
    }
  }
  return bits;
}

// ---- screenshots ----

export interface PendingScreenshotConfirm {
  key: string;
  capturedAt: string;
  activeApp: string | null;
  activeWindowTitle: string | null;
  /** Whose upload it is (workspace and user); only that user's session confirms it. */
  owner?: string;
}

export interface ScreenshotMeta {
  capturedAt: string;
  activeApp: string | null;
  activeWindowTitle: string | null;
}

export const PENDING_CONFIRMS_KEY = 'pending_screenshot_confirms';
const PENDING_KEPT = 200;
const CONFIRM_BATCH = 100;

export function loadPendingScreenshots(): PendingScreenshotConfirm[] {
  try {
    const list = JSON.parse(readLocal(PENDING_CONFIRMS_KEY) ?? '[]');
    return Array.isArray(list) ? (list as PendingScreenshotConfirm[]) : [];
  } catch {
    return [];
  }
}

function savePendingScreenshots(list: PendingScreenshotConfirm[]): void {
  writeLocal(PENDING_CONFIRMS_KEY, JSON.stringify(list.slice(-PENDING_KEPT)));
}

/** The signed-in user as the owner of pending uploads, or null before the user is known. */
function sessionOwner(): string | null {
  return employeeOwner(useAuthStore.getState().user as { id?: unknown } | null);
}

/** Whose capture an upload is, fixed when the capture starts, and whether it is still wanted. */
export interface CaptureOwner {
  owner: string | null;
  /** False once the capture's run has stopped or its session has ended: the work is dropped. */
  live(): boolean;
}

/** The capture's owner: the signed-in user now, wanted while this session lasts. */
export function captureOwner(): CaptureOwner {
  const mark = sessionMark();
  return { owner: sessionOwner(), live: () => isCurrentSession(mark) };
}

/**
 * Uploads one screenshot and queues its confirmation under the owner of the capture: true when
 * done. A capture no longer wanted after an await queues nothing.
 */
export async function uploadScreenshotViaPresign(
  imageBase64: string,
  meta: ScreenshotMeta,
  capture: CaptureOwner = captureOwner(),
): Promise<boolean> {
  try {
    const [entry] = await presignScreenshots(1);
    if (!capture.live()) return false;
    const uploadUrl = entry?.uploadUrl;
    if (!entry || entry.mode !== 's3' || typeof uploadUrl !== 'string' || uploadUrl === '' || typeof entry.key !== 'string') {
      return false;
    }
    const status = await putBinaryToS3(uploadUrl, base64ToBytes(imageBase64), 'image/jpeg');
    if (!capture.live()) return false;
    if (status < 200 || status > 299) return false;
    const { owner } = capture;
    savePendingScreenshots([...loadPendingScreenshots(), { key: entry.key, ...meta, ...(owner ? { owner } : {}) }]);
    return true;
  } catch {
    return false;
  }
}

function refusalStatus(err: unknown): number | undefined {
  const status = err instanceof AxiosError ? err.response?.status : undefined;
  return status !== undefined && status >= 400 && status <= 499 && status !== 401 && status !== 408 && status !== 429 ? status : undefined;
}

/** A refusal the service will repeat for these uploads. A 401 is about the session, not them. */
export function isFinalRefusal(err: unknown): boolean {
  return refusalStatus(err) !== undefined;
}

/**
 * A refusal of the collected data itself, which sending it again will not change. A 403 (the
 * network or the account refused) or a 426 (this application refused) is about where it comes
 * from, not about the data, and the same items go once that is mended.
 */
export function refusesTheData(err: unknown): boolean {
  const status = refusalStatus(err);
  return status !== undefined && status !== 403 && status !== 426;
}

/**
 * The keys of the batch that a refusal names in `details.keys`: the service refuses a whole
 * batch for any one upload it does not know and names those. Empty when it names none of them.
 */
function refusedKeys(err: unknown, batch: PendingScreenshotConfirm[]): Set<string> {
  const named = err instanceof AxiosError ? (err.response?.data as { details?: { keys?: unknown } } | undefined)?.details?.keys : undefined;
  if (!Array.isArray(named)) return new Set();
  const inBatch = new Set(batch.map((p) => p.key));
  return new Set(named.filter((k): k is string => typeof k === 'string' && inBatch.has(k)));
}

/** Removes these keys from the stored list, re-read: a capture may have queued more meanwhile. */
function dropPending(keys: Set<string>): void {
  savePendingScreenshots(loadPendingScreenshots().filter((p) => !keys.has(p.key)));
}

/**
 * Confirms the signed-in user's stored uploads; another user's wait for that user's session.
 * A flush whose session ends meanwhile sends no further batch.
 */
export async function flushPendingScreenshots(): Promise<void> {
  const { owner, live } = captureOwner();
  const pending = loadPendingScreenshots().filter((p) => p.owner === undefined || p.owner === owner);
  for (let i = 0; i < pending.length; i += CONFIRM_BATCH) {
    let batch = pending.slice(i, i + CONFIRM_BATCH);
    // A refusal that names its keys drops only those and confirms the rest again; each round
    // leaves the batch smaller, so this ends.
    while (batch.length > 0) {
      if (!live()) return;
      try {
        await confirmScreenshots(batch.map(({ owner: _owner, ...sent }) => sent));
      } catch (err) {
        if (!isFinalRefusal(err)) return;
        const named = refusedKeys(err, batch);
        if (named.size > 0) {
          dropPending(named);
          batch = batch.filter((p) => !named.has(p.key));
          continue;
        }
      }
      dropPending(new Set(batch.map((p) => p.key)));
      break;
    }
  }
}

export async function reportViolation(matchedValue: string, windowTitle: string, actionTaken: 'warned' | 'blocked'): Promise<void> {
  try {
    await apiClient.post('/desktop-tracking/me/violations', {
      blockType: 'app',
      matchedValue,
      windowTitle,
      actionTaken,
      occurredAt: new Date().toISOString(),
    });
  } catch {
    /* a lost report is not retried */
  }
}
