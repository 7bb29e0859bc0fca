const ua = typeof navigator !== 'undefined' ? navigator.userAgent : '';

export const IS_WINDOWS = /windows/i.test(ua);
export const IS_MAC = /Macintosh|Mac OS X/.test(ua);

/** Read at call time, for code whose tests change the user agent. */
export function userAgentIsWindows(): boolean {
  return typeof navigator !== 'undefined' && /windows/i.test(navigator.userAgent);
}

export function userAgentIsMac(): boolean {
  return typeof navigator !== 'undefined' && /Macintosh|Mac OS X/.test(navigator.userAgent);
}
