// The signed-in session of the page as a mark. Work started under a session (a reply, a token
// refresh, an upload, a warning, a timer action) takes the mark when it starts and asks
// `isCurrentSession` when it lands: every end of a session (sign-out, an ended session, a failed
// restore) and every new sign-in moves the mark, so work of a session that has ended is dropped in
// one place per kind of work instead of a flag per store.

export type SessionMark = number;

let current: SessionMark = 0;

/** The mark of the session now signed in (or of the signed-out gap since the last end). */
export function sessionMark(): SessionMark {
  return current;
}

/** True while the session that `mark` was taken in is still the one signed in. */
export function isCurrentSession(mark: SessionMark): boolean {
  return mark === current;
}

/** A session ended or another began: everything marked before is now stale. */
export function moveSessionMark(): void {
  current += 1;
}
