// Texts the service sends (a status, a priority, a close reason) are looked up in the page's
// fixed tables through here, so a text named like an object property ("constructor",
// "toString", "__proto__") finds nothing instead of what every object inherits.

/** The table's own entry under `key`, or undefined when the table itself has none. */
export function ownEntry<T>(table: Readonly<Record<string, T>>, key: unknown): T | undefined {
  return typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined;
}
