import { STORAGE } from '../api/config';
import { readLocal, removeLocal, writeLocal } from '../api/storage';

// What the program collects for the service (usage segments, activity samples, closed breaks),
// kept in local storage for the employee it belongs to from the moment it is made until the
// service has answered its send. Each kind is held apart; another employee's session never
// takes it. Items are told apart by their stored form: two equal items are two items.

export type HeldKind = 'appUsage' | 'activitySamples' | 'periods';

const HELD_KEY = 'held_for_employee';

type Held = Record<string, Partial<Record<HeldKind, unknown[]>>>;

/** The owner of held data: the workspace and the signed-in user's id, or null without a user. */
export function employeeOwner(user: { id?: unknown } | null | undefined): string | null {
  const id = user?.id;
  if (typeof id !== 'string' && typeof id !== 'number') return null;
  return `${readLocal(STORAGE.tenantId) ?? ''}:${id}`;
}

// The stored text as last read or written, what it holds, and the text of each list in it: an
// item made every few seconds appends to its list's text instead of writing the whole store out
// again, and the store is not read back (`raw` undefined: not known, read it again).
interface Known {
  raw: string | null | undefined;
  held: Held;
  texts: Map<string, string>;
}

let known: Known = { raw: undefined, held: {}, texts: new Map() };

const listKey = (owner: string, kind: HeldKind) => `${owner}\u0001${kind}`;

function load(): Held {
  const raw = readLocal(HELD_KEY);
  if (raw !== known.raw) {
    let held: Held = {};
    try {
      const v = JSON.parse(raw ?? '{}') as unknown;
      if (v && typeof v === 'object' && !Array.isArray(v)) held = v as Held;
    } catch {
      /* unreadable: nothing held */
    }
    known = { raw, held, texts: new Map() };
  }
  return known.held;
}

function listText(owner: string, kind: HeldKind, items: unknown[]): string {
  const key = listKey(owner, kind);
  let text = known.texts.get(key);
  if (text === undefined) known.texts.set(key, (text = JSON.stringify(items)));
  return text;
}

function save(held: Held): void {
  const owners: string[] = [];
  for (const owner of Object.keys(held)) {
    const kinds = held[owner];
    const lists: string[] = [];
    for (const kind of Object.keys(kinds) as HeldKind[]) {
      const items = kinds[kind];
      if (items?.length) lists.push(`${JSON.stringify(kind)}:${listText(owner, kind, items)}`);
      else {
        delete kinds[kind];
        known.texts.delete(listKey(owner, kind));
      }
    }
    if (lists.length > 0) owners.push(`${JSON.stringify(owner)}:{${lists.join(',')}}`);
    else delete held[owner];
  }
  if (owners.length === 0) {
    if (readLocal(HELD_KEY) !== null) removeLocal(HELD_KEY);
    known = { raw: null, held, texts: new Map() };
    return;
  }
  const raw = `{${owners.join(',')}}`;
  if (writeLocal(HELD_KEY, raw)) known.raw = raw;
  else known = { raw: undefined, held: {}, texts: new Map() };
}

/** `items` without one occurrence of each of `taken`, compared by their stored form. */
export function without<T>(items: T[], taken: T[]): T[] {
  const left = new Map<string, number>();
  for (const t of taken) {
    const k = JSON.stringify(t);
    left.set(k, (left.get(k) ?? 0) + 1);
  }
  return items.filter((item) => {
    const k = JSON.stringify(item);
    const n = left.get(k) ?? 0;
    if (n === 0) return true;
    left.set(k, n - 1);
    return false;
  });
}

/** What is held of `kind` for `owner`, oldest first; nothing without an owner. */
export function heldFor<T>(owner: string | null, kind: HeldKind): T[] {
  if (owner === null) return [];
  const items = load()[owner]?.[kind];
  return Array.isArray(items) ? (items as T[]) : [];
}

/** Rewrites what is held of `kind` for `owner` from what is held now. */
function update<T>(owner: string | null, kind: HeldKind, change: (items: T[]) => T[]): void {
  if (owner === null) return;
  const held = load();
  const kinds = (held[owner] ??= {});
  const before = kinds[kind];
  kinds[kind] = change(Array.isArray(before) ? (before as T[]) : []);
  known.texts.delete(listKey(owner, kind));
  save(held);
}

/**
 * Keeps `items` for `owner`, after what is already held of that kind; `trim` keeps what the kind
 * may hold. Nothing is kept without an owner.
 */
export function holdFor<T>(owner: string | null, kind: HeldKind, items: T[], trim?: (items: T[]) => T[]): void {
  if (items.length === 0 || owner === null) return;
  if (trim) {
    update<T>(owner, kind, (before) => trim([...before, ...items]));
    return;
  }
  // Appended as they stand: the list's text grows by the new items' text alone.
  const held = load();
  const kinds = (held[owner] ??= {});
  const before = Array.isArray(kinds[kind]) ? (kinds[kind] as T[]) : [];
  const key = listKey(owner, kind);
  const text = known.texts.get(key);
  const added = items.map((item) => JSON.stringify(item)).join(',');
  kinds[kind] = [...before, ...items];
  if (text !== undefined) known.texts.set(key, before.length > 0 ? `${text.slice(0, -1)},${added}]` : `[${added}]`);
  save(held);
}

/**
 * Applies `trim` to what is held of `kind` for `owner` apart from `carried` (what other sends
 * still have on their way): those stay as they are, and are not counted against the bound, as
 * their answer may forget them.
 */
export function trimHeld<T>(owner: string | null, kind: HeldKind, trim: (items: T[]) => T[], carried: T[] = []): void {
  update<T>(owner, kind, (held) => {
    if (carried.length === 0) return trim(held);
    const rest = without(held, carried);
    return without(held, without(rest, trim(rest)));
  });
}

/** Forgets `items` (the service has answered their send) of what is held for `owner`. */
export function forgetHeld<T>(owner: string | null, kind: HeldKind, items: T[]): void {
  if (items.length > 0) update<T>(owner, kind, (before) => without(before, items));
}

/** Replaces what is held of `kind` for `owner` (an empty list forgets it). */
export function replaceHeld<T>(owner: string | null, kind: HeldKind, items: T[]): void {
  update<T>(owner, kind, () => items);
}
