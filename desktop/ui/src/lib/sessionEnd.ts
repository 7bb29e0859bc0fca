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
 * The one way out: the registered work first, at most `finishMs` (the tracking loops stop and
 * send what they hold, a break in progress ends), then, given `work`, the running timer stopped
 * and the session clocked out. Never fails, and waits for nothing beyond the limits of its steps.
 */
export async function leaveProgram(work?: ClosingWork, finishMs = FINISH_WORK_MS): Promise<void> {
  await finishSessionWork(finishMs);
  if (!work) return;
  if (!(await work.clockedIn().catch(() => true))) return;
  await waitAtMost(work.stopTimer(), work.stopMs);
  await waitAtMost(work.clockOut(), work.clockOutMs);
}
