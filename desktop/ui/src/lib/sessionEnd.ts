import { waitAtMost } from '../api/wait';

// The ways out of a session and of the program: sign-out, Clock Out & Close, the restart after an
// update, the hand-over to the helper and the system's own end. Each goes out through
// `leaveProgram`, which first runs the work that has to go out while the session's tokens are
// still stored (the tracking controller registers the stop of its loops with their last uploads
// here, the inactivity store the end of a break in progress and the send of the closed ones) and
// then, when the way out closes the employee's work, stops the running timer on the service and
// clocks out. What that work could not send stays held for the employee.

type Finisher = () => Promise<void>;

const finishers = new Set<Finisher>();

/** How long a way out waits for the registered work (the loops' last uploads, the breaks). */
export const FINISH_WORK_MS = 5_000;

/** Registers work to finish before the session ends; the returned function withdraws it. */
export function beforeSessionEnd(finish: Finisher): () => void {
  finishers.add(finish);
  return () => {
    finishers.delete(finish);
  };
}

/** Runs every registered finisher and waits for them, at most `limitMs`. */
export async function finishSessionWork(limitMs = FINISH_WORK_MS): Promise<void> {
  if (finishers.size === 0) return;
  const all = Promise.all([...finishers].map((finish) => finish().catch(() => undefined)));
  await waitAtMost(all, limitMs);
}

/** The employee's work on the service that a way out closes, each step with its own limit. */
export interface ClosingWork {
  /** Lets a clock-in in flight land (within its own limit); true when a session is or may be open. */
  clockedIn(): Promise<boolean>;
  /** Stops every timer that may run on the service, whatever presses are under way. */
  stopTimer(): Promise<unknown>;
  stopMs: number;
  clockOut(): Promise<unknown>;
  clockOutMs: number;
}

/**
 * What follows a way out's closing work. Without it the page goes on (a sign-out). `'program'`:
 * the program ends by another's hand (the system once the page answers, the helper that installs).
 * A function: the way out's own end of the program (the window's close, the restart), its last
 * step; when it fails the page goes on, and the way out fails with it.
 */
export type ProgramEnd = 'program' | (() => Promise<unknown>);

/** The ways out under way, each settling to whether the program ends by it. */
const underWay = new Set<Promise<boolean>>();

/**
 * A request for an end that comes while a way out runs (the window's close) is the same end and
 * joins it: null when no way out is under way; else, once every one under way is over, whether
 * the program ends by them (then nothing is left to do) or the page goes on.
 */
export function wayOutUnderWay(): Promise<boolean> | null {
  if (underWay.size === 0) return null;
  return Promise.all(underWay).then((ends) => ends.some(Boolean));
}

/** Tests begin each case as a fresh page load, with no way out of an earlier one still going. */
export function resetWaysOut(): void {
  underWay.clear();
}

async function closingSteps(work: ClosingWork | undefined, finishMs: number, then: ProgramEnd | undefined): Promise<void> {
  await finishSessionWork(finishMs);
  if (work && (await work.clockedIn().catch(() => true))) {
    await waitAtMost(work.stopTimer(), work.stopMs);
    await waitAtMost(work.clockOut(), work.clockOutMs);
  }
  if (typeof then === 'function') await then();
}

/**
 * The one way out: the registered work first, at most `finishMs` (the tracking loops stop and
 * send what they hold, a break in progress ends), then, given `work`, the running timer stopped
 * and the session clocked out, then what `then` says follows. It waits for nothing beyond the
 * limits of its steps and fails only when its own end of the program fails.
 */
export function leaveProgram(work?: ClosingWork, finishMs = FINISH_WORK_MS, then?: ProgramEnd): Promise<void> {
  const run = closingSteps(work, finishMs, then);
  // Settles after the way out's own continuation has begun (a sign-out's clean-up runs first).
  const entry = run.then(
    () => then !== undefined,
    () => false,
  );
  underWay.add(entry);
  void entry.then(() => underWay.delete(entry));
  return run;
}
