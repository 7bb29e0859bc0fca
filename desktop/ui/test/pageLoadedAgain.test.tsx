import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { PageRoot } from '../src/app/PageRoot';
import { useAuthStore } from '../src/stores/auth';
import { resetWindowSwitchThrottle, useWindowModeStore } from '../src/stores/windowMode';
import { installFakeBridge } from '../src/shell/fake';
import type { FakeHttpReply, FakeHttpRequest } from '../src/shell/fake';
import { apiPath, employeeTokens, fail, ok, type Who } from './helpers';
import { freshPage, processGone } from './restart';

// A page that the same run of the program loads again (its web process ended, or a new web view
// took the old one's place) starts with empty session storage and the window as the page before
// left it; a new launch starts the same way, in another run.

const RUN = '5d0c1b7e9a4f43e2b8a61f0c27d9e354';
const NEXT_RUN = 'c81e72a4b39f4d05a6e0d2f1b47c9a18';
const FULL = { width: 420, height: 700 };
const MINI = { width: 340, height: 64 };
const OPEN = '2025-03-04T09:00:00.000Z';
const NAMES: Record<Who, string> = { A: 'Ana', B: 'Ben' };

/** Lets every reply and what follows from it land (the sign-out's own limits included). */
const settle = () => act(() => vi.advanceTimersByTimeAsync(6_000));

/** Two employees, each clocked in on the service, with a task's timer running or not. */
function theService() {
  const tokens = employeeTokens();
  const timer: Record<Who, string | null> = { A: null, B: null };
  /** The tokens the service has revoked: each is refused from now on. */
  const revoked = new Set<string>();
  const ownerOf = (req: FakeHttpRequest): Who | null => {
    const token = req.header('authorization')?.replace(/^Bearer /, '') ?? '';
    return revoked.has(token) ? null : tokens.ownerOf(token);
  };
  const handler = (req: FakeHttpRequest): FakeHttpReply => {
    const route = `${req.method} ${apiPath(req)}`;
    if (route === 'POST /auth/login') {
      const who: Who = String((req.bodyJson() as { identifier: string }).identifier).startsWith('ana') ? 'A' : 'B';
      return ok({ accessToken: tokens.tokenFor(who), refreshToken: `r-${who}` });
    }
    if (route === 'POST /auth/refresh') return fail(401, 'INVALID_REFRESH_TOKEN', 'Invalid refresh token');
    const who = ownerOf(req);
    if (!who) return fail(401, 'INVALID_TOKEN', 'Token revoked');
    switch (route) {
      case 'GET /auth/me':
        return ok({ id: `u-${who}`, firstName: NAMES[who], employee: { id: `e-${who}` } });
      case 'GET /attendance/me/today':
        return ok({ clock_in: OPEN, clock_out: null, session_clock_in: OPEN, sessions: [{ clock_in: OPEN, clock_out: null }] });
      case 'GET /tasks/me/active-timer': {
        const id = timer[who];
        return ok(id === null ? null : { task_id: id, started_at: OPEN, is_project_task: false });
      }
      case 'GET /tasks':
        return ok(req.url.includes('tab=my') ? [{ id: 7, title: 'Payroll export' }] : []);
      default:
        return ok({});
    }
  };
  return { timer, revoked, handler };
}

let service: ReturnType<typeof theService>;
/** The window as the shell holds it, whichever page asked. */
let windowSize = FULL;

/** A shell of the run `run`: its bridge, the service behind its HTTP, the window it keeps. */
function shellOf(run: string | undefined) {
  globalThis.fake = installFakeBridge(run);
  fake.http((req) => service.handler(req));
  fake.on('shell|window_set_size', (a) => {
    windowSize = { width: Number(a.width), height: Number(a.height) };
    return null;
  });
}

/** The page's start, as the program makes it. */
async function pageStarts() {
  freshPage();
  resetWindowSwitchThrottle();
  useWindowModeStore.setState({ pulse: 0, locks: [] });
  render(<PageRoot />);
  await settle();
}

/** The page's web process ends: the run's shell loads the page again. */
async function loadedAgain() {
  await processGone();
  shellOf(fake.bridge.run);
  await pageStarts();
}

/** The program ends without a way out and is launched again: another run. */
async function launchedAgain() {
  await processGone();
  windowSize = FULL; // the new process's window, as the program's settings make it
  shellOf(NEXT_RUN);
  await pageStarts();
}

async function signIn(identifier: string, remember: boolean) {
  const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
  type('Workspace', 'demo');
  type('Email / Mobile / Employee ID', identifier);
  type('Password', 'secret-1');
  const box = screen.getByRole('checkbox', { name: 'Remember me' }) as HTMLInputElement;
  if (box.checked !== remember) fireEvent.click(box);
  fireEvent.click(screen.getByRole('button', { name: /^Sign in/ }));
  await settle();
}

/** Whose session the page shows (the full layout or the mini bar), or null for the sign-in screen. */
function shown(): string | null {
  if (screen.queryByRole('form', { name: 'Sign in' })) return null;
  const user = useAuthStore.getState().user;
  return user ? String(user.firstName) : 'nobody';
}

/** A computer where nobody has signed in yet, and the program's first run. */
function setUp() {
  cleanup();
  localStorage.clear();
  vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
  service = theService();
  windowSize = FULL;
  shellOf(RUN);
}

describe('the session over a page loaded again', () => {
  const cases: { then: string; before: () => Promise<void>; page: () => Promise<void>; kept: boolean | 'remembered'; who?: string }[] = [
    { then: 'the page loaded again in the same run', before: async () => {}, page: loadedAgain, kept: true },
    { then: 'a new launch', before: async () => {}, page: launchedAgain, kept: 'remembered' },
    {
      then: 'a sign-out in that run, then the page loaded again',
      before: async () => {
        void useAuthStore.getState().logout();
        await settle();
        expect(shown()).toBeNull();
      },
      page: loadedAgain,
      kept: false,
    },
    {
      then: 'the session ended in that run (refused by the service), then the page loaded again',
      before: async () => {
        service.revoked.add(localStorage.getItem('access_token')!);
        fireEvent.focus(window); // the re-read on return meets the refusal
        await settle();
        expect(shown()).toBeNull();
      },
      page: loadedAgain,
      kept: false,
    },
    {
      then: "another employee's sign-in in that run, then the page loaded again",
      before: async () => {
        void useAuthStore.getState().logout();
        await settle();
        await signIn('ben@demo.test', false);
        expect(shown()).toBe('Ben');
      },
      page: loadedAgain,
      kept: true,
      who: 'Ben',
    },
  ];
  const table = [false, true].flatMap((remember) => cases.map((c) => ({ ...c, remember })));

  it.each(table)('signed in with "Remember me" $remember, $then', async ({ remember, before, page, kept, who }) => {
    setUp();
    await pageStarts();
    await signIn('ana@demo.test', remember);
    expect(shown()).toBe('Ana');
    await before();

    await page();
    const keeps = kept === 'remembered' ? remember : kept;
    expect(shown()).toBe(keeps ? (who ?? 'Ana') : null);
    expect(localStorage.getItem('access_token') !== null).toBe(keeps);
    // The session is marked active in the run of the page that shows it; no run stays without one.
    expect(localStorage.getItem('session_run')).toBe(keeps ? fake.bridge.run : null);
    expect(sessionStorage.getItem('session_active')).toBe(keeps ? '1' : null);
  });

  it.each([
    ['a shell that names no run', undefined],
    ['a value that is no run', 'not-a-run'],
  ])('with %s a page loaded again without "Remember me" asks for a password, as before', async (_n, run) => {
    setUp();
    shellOf(run);
    await pageStarts();
    await signIn('ana@demo.test', false);
    expect(shown()).toBe('Ana');
    expect(localStorage.getItem('session_run')).toBeNull();

    await loadedAgain();
    expect(shown()).toBeNull();
  });
});

describe('the window of a page loaded again', () => {
  it.each([
    { meanwhile: 'nothing', change: () => {}, requests: [FULL, MINI], bar: true, who: 'Ana' },
    { meanwhile: 'the task stopped from another device', change: () => (service.timer.A = null), requests: [FULL], bar: false, who: 'Ana' },
    {
      meanwhile: 'the session revoked',
      change: () => service.revoked.add(localStorage.getItem('access_token')!),
      requests: [FULL],
      bar: false,
      who: null,
    },
  ])('from the mini bar, with $meanwhile on the service: full first, then as a fresh start', async ({ change, requests, bar, who }) => {
    for (const next of [loadedAgain, launchedAgain]) {
      setUp();
      service.timer.A = '7';
      await pageStarts();
      await signIn('ana@demo.test', true);
      expect(windowSize).toEqual(MINI);
      change();

      await next();
      expect(fake.callsOf('shell|window_set_size'), next.name).toEqual(requests);
      expect(windowSize, next.name).toEqual(bar ? MINI : FULL);
      expect(screen.queryByRole('button', { name: 'Expand' }) !== null, next.name).toBe(bar);
      expect(shown(), next.name).toBe(who);
    }
  });
});
