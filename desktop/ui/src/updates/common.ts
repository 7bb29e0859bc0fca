import { invoke, errorText } from '../shell';
import type { Update } from '../shell/updater';
import { rendererLog } from '../lib/log';
import { userAgentIsWindows } from '../lib/platform';
import { API_ORIGIN, APP_VARIANT } from '../api/config';

// Download addresses of this build and the hand-off of an update to the privileged helper.

export const DOWNLOAD_PATHS: Record<string, string> = { desktop: '/desktop-app', tamsel: '/tamsel-app' };
export const FLAVOUR_PATH: string = DOWNLOAD_PATHS[APP_VARIANT];
export const DOWNLOAD_PAGE_URL = `${API_ORIGIN}${FLAVOUR_PATH}`;

export type OsTarget = 'windows' | 'macos' | 'linux';

export function osTarget(ua: string = typeof navigator !== 'undefined' ? navigator.userAgent : ''): OsTarget | null {
  if (/windows/i.test(ua)) return 'windows';
  if (/Macintosh|Mac OS X/i.test(ua)) return 'macos';
  if (/linux/i.test(ua)) return 'linux';
  return null;
}

/** An absolute address for a download address from the service (or the download page). */
export function downloadUrlFor(text: string | null | undefined): string {
  const t = (text ?? '').trim();
  if (!t) return DOWNLOAD_PAGE_URL;
  if (/^https?:\/\//i.test(t)) return t;
  return t.startsWith('/') ? `${API_ORIGIN}${t}` : `${API_ORIGIN}/${t}`;
}

/** The helper's or the shell updater's answer that an update is already being installed. */
export function installsAlready(err: unknown): boolean {
  return errorText(err).includes('already being installed');
}

export type HelperInstall = 'installing' | 'up_to_date' | 'no_helper' | 'refused';

export async function installUpdateViaHelper(): Promise<HelperInstall> {
  if (!userAgentIsWindows()) return 'no_helper';
  try {
    const result = await invoke<unknown>('install_update_silently');
    if (result === 'installing' || result === 'up_to_date') return result;
    rendererLog('info', '[update] no privileged helper to install with');
    return 'no_helper';
  } catch (err) {
    if (installsAlready(err)) return 'installing';
    const text = errorText(err);
    rendererLog('warn', `[update] the helper did not install: ${text}`);
    return 'refused';
  }
}

/** The shell updater's offer, or null when the channel has nothing newer. */
export async function checkUpdater(): Promise<Update | null> {
  const updater = await import('../shell/updater');
  return updater.check();
}
