import { STORAGE } from '../api/config';
import { readLocal, removeLocal, writeLocal } from '../api/storage';

// What a session could not send (usage segments, activity samples, closed breaks), kept in local
// storage for the employee it belongs to until that employee's next session sends it. Each kind
// of data is held apart; another employee's session never takes it.

export type HeldKind = 'appUsage' | 'activitySamples' | 'periods';

const HELD_KEY = 'held_for_employee';

type Held = Record<string, Partial<Record<HeldKind, unknown[]>>>;

/** The owner of held data: the workspace and the signed-in user's id, or null without a user. */
export function employeeOwner(user: { id?: unknown } | null | undefined): string | null {
  const id = user?.id;
  if (typeof id !== 'string' && typeof id !== 'number') return null;
  return `${readLocal(STORAGE.tenantId) ?? ''}:${id}`;
}

function load(): Held {
  try {
    const v = JSON.parse(readLocal(HELD_KEY) ?? '{}') as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Held) : {};
  } catch {
    return {};
  }
}

function save(held: Held): void {
  for (const owner of Object.keys(held)) {
    const kinds = held[owner];
    for (const kind of Object.keys(kinds) as HeldKind[]) if (!kinds[kind]?.length) delete kinds[kind];
    if (Object.keys(kinds).length === 0) delete held[owner];
  }
  if (Object.keys(held).length === 0) {
    if (readLocal(HELD_KEY) !== null) removeLocal(HELD_KEY);
  } else writeLocal(HELD_KEY, JSON.stringify(held));
}

/**
 * Keeps `items` for `owner`, after what is already held of that kind; `trim` keeps what the kind
 * may hold. Nothing is kept without an owner.
 */
export function holdFor<T>(owner: string | null, kind: HeldKind, items: T[], trim: (items: T[]) => T[] = (x) => x): void {
  if (owner === null || items.length === 0) return;
  const held = load();
  const kinds = (held[owner] ??= {});
  const before = kinds[kind];
  kinds[kind] = trim([...(Array.isArray(before) ? (before as T[]) : []), ...items]);
  save(held);
}

/** Replaces what is held of `kind` for `owner` (an empty list forgets it). */
export function replaceHeld<T>(owner: string | null, kind: HeldKind, items: T[]): void {
  if (owner === null) return;
  const held = load();
  (held[owner] ??= {})[kind] = items;
  save(held);
}

/** Takes (and forgets) what is held of `kind` for `owner`; nothing for another owner's data. */
export function takeHeldFor<T>(owner: string | null, kind: HeldKind): T[] {
  if (owner === null) return [];
  const held = load();
  const items = held[owner]?.[kind];
  if (!Array.isArray(items) || items.length === 0) return [];
  delete held[owner][kind];
  save(held);
  return items as T[];
}
