import { create } from 'zustand';
import apiClient, { pushNativeAuthContext } from '../api/client';
import { STORAGE } from '../api/config';
import { readLocal, readSession, removeLocal, removeSession, writeLocal, writeSession } from '../api/storage';
import { getVersion, programRun } from '../shell';
import { invokeQuiet } from '../lib/log';
import { leaveProgram } from '../lib/sessionEnd';
import { moveSessionMark } from '../lib/sessionMark';
import { clearAutoClockOut, IDLE_KEYS, setSessionForeign } from './idle';
import { useClockStore, clockInitialFields, clockedInOnceClockInsLand, closeClockInsWhenLanded } from './clock';
import { useBlockedAppStore, useDesktopConfigStore } from './desktopConfig';
import { employeeOwner } from '../lib/heldForEmployee';
import { adoptHeldPeriods, holdUnsentPeriods, useInactivityStore } from './inactivity';
import { useTaskTimerStore } from './taskTimer';
import { useUpdateRequiredStore } from './gates';
import { useWindowModeStore } from './windowMode';

// The signed-in state: a pair of tokens in local storage plus the user from "/auth/me".

export const SESSION_KEYS = {
  rememberMe: 'remember_me',
  rememberedEmail: 'remembered_email',
  sessionActive: 'session_active',
  sessionRun: 'session_run',
  updateRestart: 'update_restart',
} as const;

/** How long a restart for an update may take for the next start to carry the session on. */
export const UPDATE_RESTART_VALID_MS = 10 * 60_000;

export interface SignInData {
  accessToken?: string;
  refreshToken?: string;
  requiresTwoFactor?: boolean;
  requiresPasswordReset?: boolean;
  tempToken?: string;
  [field: string]: unknown;
}

export type User = Record<string, unknown>;

/**
 * The signed-in user's employee id: `employee.id` of the user record, as text. The account's own
 * `id` is another number; without an employee record there is none.
 */
export function employeeIdOf(user: User | null | undefined): string | null {
  const employee = user?.employee;
  const id = employee && typeof employee === 'object' ? (employee as Record<string, unknown>).id : undefined;
  return typeof id === 'string' || typeof id === 'number' ? String(id) : null;
}

interface AuthState {
  user: User | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  sessionEndedReason: string | null;
  /** The start-up check could not reach the service; it keeps the tokens and tries again. */
  serviceUnreachable: boolean;
  login(workspace: string, identifier: string, password: string): Promise<SignInData>;
  /** The rest of a sign-in once the tokens are known (password, two-factor, new password). */
  finishSignIn(data: SignInData): Promise<void>;
  completeFirstLoginReset(workspace: string, tempToken: string, newPassword: string): Promise<void>;
  logout(): Promise<void>;
  sessionExpired(reason?: string): void;
  clearSessionEndedReason(): void;
  loadUser(): Promise<void>;
}

/**
 * The session is active in this run of the web view: session storage says so to a reload, and
 * local storage names the program's run (when the shell names it) to a page the same run loads
 * again with empty session storage.
 */
export function markSessionActive(): void {
  writeSession(SESSION_KEYS.sessionActive, '1');
  const run = programRun();
  if (run) writeLocal(SESSION_KEYS.sessionRun, run);
  else removeLocal(SESSION_KEYS.sessionRun);
}

/** True when the stored session was active in this very run of the program. */
function activeInThisRun(): boolean {
  const run = programRun();
  return run !== null && readLocal(SESSION_KEYS.sessionRun) === run;
}

/**
 * Just before the program restarts itself for an update (the shell's restart, or the helper's
 * hand-over that starts it again): the next start is the same run for the employee and carries
 * this session on. The mark names the release being installed, which only that restart starts,
 * and its time; the tokens stay where they are stored. Without a known release nothing is marked.
 */
export function carrySessionOverRestart(release: string | null | undefined): void {
  if (carryRefused || !release || readSession(SESSION_KEYS.sessionActive) !== '1') return;
  writeLocal(SESSION_KEYS.updateRestart, JSON.stringify({ version: release, at: Date.now() }));
}

/** The restart did not happen after all, or the program ends another way: the next start is a new launch. */
export function dropSessionCarry(): void {
  removeLocal(SESSION_KEYS.updateRestart);
}

// Set once the system has begun to end the program: no restart of this run follows.
let carryRefused = false;

/**
 * The system ends the program (a shut-down, the session's end, a signal): whatever update was
 * under way, whoever starts the program next is not carried into this session. The mark goes
 * now, and nothing marks a restart again in this run, not a hand-over the helper accepts while
 * the program ends, nor the shell's restart after its updater.
 */
export function refuseSessionCarry(): void {
  carryRefused = true;
  dropSessionCarry();
}

function restartMark(): { version: string; at: number } | null {
  try {
    const mark = JSON.parse(readLocal(SESSION_KEYS.updateRestart) ?? 'null') as { version?: unknown; at?: unknown } | null;
    return mark && typeof mark.version === 'string' && mark.version && typeof mark.at === 'number' ? { version: mark.version, at: mark.at } : null;
  } catch {
    return null;
  }
}

/**
 * Consumes the restart's mark: true when this start follows the program's own restart, that is
 * when the running program is the release the mark names and the mark is recent.
 */
async function takeSessionCarry(): Promise<boolean> {
  const mark = restartMark();
  dropSessionCarry();
  if (!mark) return false;
  const age = Date.now() - mark.at;
  if (!(age >= 0 && age < UPDATE_RESTART_VALID_MS)) return false;
  const running = await getVersion().catch(() => null);
  return running === mark.version;
}

export function forgetAutoClockState(): void {
  clearAutoClockOut();
  removeLocal(IDLE_KEYS.autoStoppedTaskId);
}

function dataOf<T>(reply: { data?: unknown }): T {
  return ((reply.data as { data?: unknown } | null)?.data ?? {}) as T;
}

interface LocalEnd {
  reason?: { value: string | null };
  clearUpdateRequired: boolean;
  resetWindowMode: boolean;
}

/**
 * The session's own keys in local storage: its tokens, the run it was active in and the mark of an
 * update's restart. With
 * the run's mark in session storage and the automatic clock-in's state they go at every end of a
 * session; everything else in local storage belongs to the computer (the agent identity, the
 * start-at-login mark, the update checks, the workspace typed) or to its employees (what each
 * could not send, what each has seen) and stays.
 */
const SESSION_LOCAL_KEYS = [STORAGE.accessToken, STORAGE.refreshToken, SESSION_KEYS.sessionRun, SESSION_KEYS.updateRestart] as const;

function removeSessionKeys(): void {
  removeSession(SESSION_KEYS.sessionActive);
  for (const key of SESSION_LOCAL_KEYS) removeLocal(key);
  forgetAutoClockState();
}

/** The local steps shared by sign-out, an ended session and a failed restore. */
function clearSessionLocally(opts: LocalEnd): void {
  // What the employee's session could not send is kept for that employee's next session.
  holdUnsentPeriods(employeeOwner(useAuthStore.getState().user));
  moveSessionMark();
  cancelLoadUserRetry();
  removeSessionKeys();
  useAuthStore.setState({
    user: null,
    isAuthenticated: false,
    isLoading: false,
    serviceUnreachable: false,
    ...(opts.reason ? { sessionEndedReason: opts.reason.value } : {}),
  });
  void invokeQuiet('set_clock_status', { clocked: false });
  void setSessionForeign(false);
  void pushNativeAuthContext();
  useDesktopConfigStore.getState().resetConfig();
  useBlockedAppStore.getState().clear();
  useInactivityStore.getState().reset();
  if (opts.clearUpdateRequired) useUpdateRequiredStore.getState().clear();
  if (opts.resetWindowMode) useWindowModeStore.getState().reset();
  useClockStore.setState(clockInitialFields());
  useTaskTimerStore.getState().resetTasks();
}

/**
 * "Sign Out" of the start-up screen, while the service does not answer: the stored session ends
 * before it was restored (the page starts again afterwards); nothing else in storage is touched.
 */
export function signOutAtStart(): void {
  moveSessionMark();
  cancelLoadUserRetry();
  removeSessionKeys();
}

export function endSessionLocally(): void {
  clearSessionLocally({ clearUpdateRequired: false, resetWindowMode: false });
}

/** The limit of each server call of a sign-out (the clock-in it lets land, the stop, the clock-out). */
const SIGN_OUT_CALL_MS = 5_000;


/** How long the start-up check waits before it asks the service again. */
export const LOAD_USER_RETRY_MS = 15_000;
let loadUserRetry: ReturnType<typeof setTimeout> | null = null;

function cancelLoadUserRetry(): void {
  if (loadUserRetry !== null) clearTimeout(loadUserRetry);
  loadUserRetry = null;
}

/** Tests begin each case as a fresh page load. */
export function resetAuthModuleState(): void {
  cancelLoadUserRetry();
  carryRefused = false;
}

const REFUSED_TOKEN_CODES = new Set(['INVALID_TOKEN', 'TOKEN_EXPIRED', 'TENANT_MISMATCH']);

/**
 * True when the service refused the stored session: a 401 that the client's refresh could not
 * cure, a reply that names the token invalid, or a reply on which the client already ended the
 * session. No network, a time-out or a server error say nothing about the tokens.
 */
function sessionRefused(err: unknown): boolean {
  if (!readLocal(STORAGE.accessToken)) return true;
  const response = (err as { response?: { status?: number; data?: unknown } } | null)?.response;
  if (!response) return false;
  if (response.status === 401) return true;
  const code = (response.data as { code?: unknown; error_code?: unknown } | null) ?? null;
  return !!code && (REFUSED_TOKEN_CODES.has(String(code.code)) || REFUSED_TOKEN_CODES.has(String(code.error_code)));
}

function storeTokens(data: SignInData): void {
  if (typeof data.accessToken === 'string') writeLocal(STORAGE.accessToken, data.accessToken);
  if (typeof data.refreshToken === 'string') writeLocal(STORAGE.refreshToken, data.refreshToken);
}

export const useAuthStore = create<AuthState>((set, get) => ({
  user: null,
  isLoading: true,
  isAuthenticated: false,
  sessionEndedReason: null,
  serviceUnreachable: false,

  async login(workspace, identifier, password) {
    writeLocal(STORAGE.tenantId, workspace);
    const reply = await apiClient.post('/auth/login', { identifier, password });
    const data = dataOf<SignInData>(reply);
    if (data.requiresTwoFactor || data.requiresPasswordReset) return data;
    await get().finishSignIn(data);
    return data;
  },

  async finishSignIn(data) {
    // The user record is read with the new token before anything is kept, so a failed read
    // leaves no tokens behind, here or on the native side.
    const access = typeof data.accessToken === 'string' ? data.accessToken : '';
    const me = await apiClient.get('/auth/me', access ? { headers: { Authorization: `Bearer ${access}` } } : undefined);
    moveSessionMark();
    storeTokens(data);
    void pushNativeAuthContext();
    set({ user: dataOf<User>(me), isAuthenticated: true, isLoading: false, serviceUnreachable: false });
    markSessionActive();
    adoptHeldPeriods(employeeOwner(get().user));
  },

  async completeFirstLoginReset(workspace, tempToken, newPassword) {
    writeLocal(STORAGE.tenantId, workspace);
    const reply = await apiClient.post('/auth/first-login/reset-password', { tempToken, newPassword });
    await get().finishSignIn(dataOf<SignInData>(reply));
  },

  async logout() {
    // From here on, a clock-in of this session closes whatever it opens, whenever it lands.
    const endingSession = { accessToken: readLocal(STORAGE.accessToken) ?? '', tenantId: readLocal(STORAGE.tenantId) };
    closeClockInsWhenLanded(endingSession);
    // The tracking loops stop and send what they hold and a break in progress ends, while the
    // tokens are still stored; a clock-in in flight lands (or its limit runs out); then the timer
    // that runs on the service stops, whatever presses are under way, and the session is clocked
    // out.
    await leaveProgram({
      clockedIn: () => clockedInOnceClockInsLand(SIGN_OUT_CALL_MS),
      stopTimer: () => useTaskTimerStore.getState().stopTimerOnService(),
      stopMs: SIGN_OUT_CALL_MS,
      clockOut: () => apiClient.post('/attendance/me/clock-out', undefined, { timeout: SIGN_OUT_CALL_MS }),
      clockOutMs: SIGN_OUT_CALL_MS,
    });
    // A clock-in that outlives the sign-out closes its session with the session's latest token.
    endingSession.accessToken = readLocal(STORAGE.accessToken) ?? endingSession.accessToken;
    clearSessionLocally({ clearUpdateRequired: true, resetWindowMode: true });
  },

  sessionExpired(reason) {
    clearSessionLocally({ reason: { value: reason ?? null }, clearUpdateRequired: false, resetWindowMode: true });
  },

  clearSessionEndedReason() {
    set({ sessionEndedReason: null });
  },

  async loadUser() {
    cancelLoadUserRetry();
    // A start after the program's own restart for an update is the same run as the one before.
    if (readLocal(SESSION_KEYS.updateRestart) !== null && (await takeSessionCarry()) && readLocal(STORAGE.accessToken)) {
      markSessionActive();
    }
    if (!readLocal(STORAGE.accessToken)) {
      set({ isLoading: false, serviceUnreachable: false });
      return;
    }
    // A page this run loads again (its web process ended, or a new web view took the old one's
    // place) starts with empty session storage: the run its session was active in tells it from
    // a new launch, and it keeps the session as a reload does.
    if (readSession(SESSION_KEYS.sessionActive) !== '1' && activeInThisRun()) markSessionActive();
    if (readSession(SESSION_KEYS.sessionActive) !== '1' && !readLocal(SESSION_KEYS.rememberMe)) {
      endSessionLocally();
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const me = await Promise.race([
        apiClient.get('/auth/me', { timeout: 10_000 }),
        new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new Error('loadUser timed out')), 10_000);
        }),
      ]);
      set({ user: dataOf<User>(me), isAuthenticated: true, isLoading: false, serviceUnreachable: false });
      markSessionActive();
      void pushNativeAuthContext();
      adoptHeldPeriods(employeeOwner(get().user));
    } catch (err) {
      console.error('[loadUser] failed:', err);
      if (sessionRefused(err)) {
        set({ serviceUnreachable: false });
        endSessionLocally();
      } else {
        // Started before the network is up, or the service is slow: keep the session and ask again.
        set({ serviceUnreachable: true });
        loadUserRetry = setTimeout(() => {
          loadUserRetry = null;
          void get().loadUser();
        }, LOAD_USER_RETRY_MS);
      }
    } finally {
      clearTimeout(timer);
    }
  },
}));
