import { listen, type Unlisten } from '../shell';
import { invokeQuiet, rendererLog } from './log';
import { leaveProgram } from './sessionEnd';
import { refuseSessionCarry } from '../stores/auth';

// The system ends the program (a shut-down, the end of the user's session, a signal): the native
// side emits `system://program-ending` and quits once the page answers, or 4 s after the emit.
// The page goes out through the one way out without closing the employee's work — no clock-out,
// no timer stop, the tokens left as they are stored — and answers. It is never an update's
// restart, whatever update was under way: for the helper's installation the program ends by
// itself and the helper kills the copies left, and the shell's updater restarts the program
// itself once its installer has ended; an installer that closes the program through the system
// meanwhile starts nothing again.
// So the restart's mark goes at once, and the next start keeps the rule for "Remember me".

/** How long the way out waits for the last sends here, well inside the native side's 4 s. */
export const PROGRAM_ENDING_WORK_MS = 3_000;

let leaving: Promise<void> | null = null;

function why(payload: unknown): string {
  const p = (payload && typeof payload === 'object' ? payload : {}) as { reason?: unknown; signal?: unknown };
  const reason = typeof p.reason === 'string' ? p.reason : 'unknown';
  return typeof p.signal === 'number' ? `${reason} ${p.signal}` : reason;
}

/** One way out at a time: an event while one runs is answered once that one has ended. */
async function answerProgramEnding(payload: unknown): Promise<void> {
  refuseSessionCarry();
  if (!leaving) {
    rendererLog('info', `[SystemEvents] program ending (${why(payload)}): sending what is held, then answering`);
    leaving = leaveProgram(undefined, PROGRAM_ENDING_WORK_MS, 'program').finally(() => {
      leaving = null;
    });
  }
  await leaving;
  await invokeQuiet('shell|program_ending_done');
}

/** Registered once at the page's start, signed in or not. */
export function listenForProgramEnding(): Promise<Unlisten> {
  return listen('system://program-ending', (payload) => void answerProgramEnding(payload));
}
