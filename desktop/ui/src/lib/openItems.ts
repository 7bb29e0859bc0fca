import { readLocal, removeLocal, writeLocal } from '../api/storage';
import { holdFor, type HeldKind } from './heldForEmployee';

// What is still open for an employee — the usage segment in front, a break in progress — kept in
// local storage beside what is held, each under a small key of its own with the last moment the
// program saw it (`seenAt`, Unix ms). The running program renews it every few seconds and, when it
// closes the item itself, holds the closed item and takes the record away in one synchronous step.
// A program that ends without closing it (a kill, a crash, a lost display) leaves the record; the
// next session of its employee closes it at `seenAt` and holds it with the rest, so such an end
// loses seconds, not the open item. Another employee's session leaves it for its owner.
// Where the last such item ended is kept too, so that a run which opens the next one for what
// began before that end (an absence the program restarted in) starts it there, not over it.

/** An open item as stored: the item's own fields and when the program last saw it. */
export type LeftOpen<T> = T & { seenAt: number };

const keyOf = (owner: string, kind: HeldKind) => `open_for_employee:${kind}:${owner}`;
const endedKeyOf = (owner: string, kind: HeldKind) => `ended_for_employee:${kind}:${owner}`;

/** Keeps (or renews) the open item of `kind` for `owner`, seen at `seenAt`. */
export function keepOpen<T extends object>(owner: string | null, kind: HeldKind, item: T, seenAt: number): void {
  if (owner !== null) writeLocal(keyOf(owner, kind), JSON.stringify({ ...item, seenAt }));
}

/** Where `owner`'s last item of `kind` ended (Unix ms), closed by this run or an earlier one. */
export function keepEnded(owner: string | null, kind: HeldKind, endedAt: number): void {
  if (owner !== null) writeLocal(endedKeyOf(owner, kind), String(endedAt));
}

/** When `owner`'s last item of `kind` ended (Unix ms), or null when none is known. */
export function lastEnded(owner: string | null, kind: HeldKind): number | null {
  if (owner === null) return null;
  const raw = readLocal(endedKeyOf(owner, kind));
  const at = raw === null ? NaN : Number(raw);
  return Number.isFinite(at) ? at : null;
}

/** Forgets the open item of `kind` for `owner` without holding anything in its place. */
export function forgetOpen(owner: string | null, kind: HeldKind): void {
  if (owner !== null) removeLocal(keyOf(owner, kind));
}

/**
 * The running program closed the open item of `kind`: `closed` is held and the record is taken
 * away (or replaced by `next`, the item opened in its place) in the same step, so no later start
 * closes it again. The held write goes first: an end between the two leaves the item held and its
 * record, which the service recognises as one item sent twice (by its start).
 */
export function closeOpen<T, N extends object>(
  owner: string | null,
  kind: HeldKind,
  closed: T[],
  next: { item: N; seenAt: number } | null = null,
): void {
  if (owner === null) return;
  holdFor(owner, kind, closed);
  if (next) keepOpen(owner, kind, next.item, next.seenAt);
  else forgetOpen(owner, kind);
}

/**
 * What an earlier run left open of `kind` for `owner`: `close` turns it into the closed item
 * (null when there is nothing to keep, e.g. shorter than a second), which is held in place of the
 * record. An unreadable record is dropped. Returns the closed item.
 */
export function closeLeftOpen<T extends object, C>(
  owner: string | null,
  kind: HeldKind,
  close: (left: LeftOpen<T>) => C | null,
): C | null {
  if (owner === null) return null;
  const raw = readLocal(keyOf(owner, kind));
  if (raw === null) return null;
  let closed: C | null = null;
  try {
    const left = JSON.parse(raw) as unknown;
    if (left && typeof left === 'object' && Number.isFinite((left as { seenAt?: unknown }).seenAt)) {
      closed = close(left as LeftOpen<T>);
    }
  } catch {
    /* unreadable: nothing to close */
  }
  closeOpen(owner, kind, closed === null ? [] : [closed]);
  return closed;
}
