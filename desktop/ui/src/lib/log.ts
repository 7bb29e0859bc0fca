import { invoke, errorText } from '../shell';

// The page's log: every line goes to the console and, through the native `append_log`,
// into qorva-desktop.log (module `app_lib::renderer`).

export type LogLevel = 'info' | 'warn' | 'error';

let nativeLogMissing = false;

/** The native command is absent from this build (or the shell refuses it). */
export function isMissingCommandError(err: unknown): boolean {
  const text = errorText(err).toLowerCase();
  return text.includes('not found') || text.includes('unknown command') || text.includes('not allowed');
}

export function rendererLog(level: LogLevel, text: string): void {
  const message = `[renderer] ${text}`;
  if (level === 'error') console.error(message);
  else if (level === 'warn') console.warn(message);
  else console.log(message);
  if (nativeLogMissing) return;
  invoke('append_log', { level, message }).catch((err: unknown) => {
    if (err instanceof TypeError || isMissingCommandError(err)) nativeLogMissing = true;
  });
}

/** The command's result, or null on any failure. */
export async function safeInvoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T | null> {
  try {
    return await invoke<T>(cmd, args);
  } catch {
    return null;
  }
}

/** The command's result, or undefined on any failure. */
export async function invokeQuiet<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T | undefined> {
  try {
    return await invoke<T>(cmd, args);
  } catch {
    return undefined;
  }
}

/** Tests start with the native log available again. */
export function resetRendererLog(): void {
  nativeLogMissing = false;
}
