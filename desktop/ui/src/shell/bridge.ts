// The page half of the page ⇄ native bridge. The shell injects `window.__QORVA__`
// at document start; this folder is the only page code that touches it.

export interface QorvaBridge {
  /** Names this run of the program (32 lower-case hexadecimal digits); an older shell has none. */
  run?: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  emit?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __QORVA__?: QorvaBridge;
  }
}

export type InvokeArgs = Record<string, unknown>;

/**
 * Invokes a native command (its own name) or a shell facility (`shell|name`).
 * Resolves with the command's JSON value, rejects with its error string unchanged.
 * Without a bridge the property access throws a TypeError, which arrives as the
 * rejection: callers tell "no bridge" from a command's error by that type.
 */
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const bridge = window.__QORVA__ as QorvaBridge;
  return (await bridge.invoke(cmd, args ?? {})) as T;
}

/** True when the shell has injected its bridge into this page. */
export function hasBridge(): boolean {
  return typeof window !== 'undefined' && typeof window.__QORVA__?.invoke === 'function';
}

/** The text of a rejection from `invoke` (the command's error string, or an Error's message). */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && 'message' in err && typeof (err as { message: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

/**
 * The name of this run of the program, the same for every page the run loads and never the same
 * in a later launch; null without a bridge or from a shell that does not name its runs.
 */
export function programRun(): string | null {
  const run = typeof window === 'undefined' ? undefined : window.__QORVA__?.run;
  return typeof run === 'string' && /^[0-9a-f]{32}$/.test(run) ? run : null;
}
