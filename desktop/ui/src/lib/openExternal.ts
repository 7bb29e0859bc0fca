import { invoke } from '../shell';

const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);

function schemeOf(url: string): string | null {
  try {
    return new URL(url).protocol.toLowerCase();
  } catch {
    return null;
  }
}

/**
 * Asks the system's browser (or mail or phone handler) to open an address; true when asked.
 * Only http, https, mailto and tel addresses are opened. The native `open_external_url`
 * stands in only when the shell's opener is missing or broken, never for an address
 * that the opener refused.
 */
export async function openExternal(url: string): Promise<boolean> {
  const scheme = schemeOf(url);
  if (!scheme || !OPENABLE.has(scheme)) {
    console.warn('[openExternal] refused: not an http, https, mailto or tel address:', url);
    return false;
  }
  try {
    const opener = await import('../shell/opener');
    await opener.openUrl(url);
    return true;
  } catch (err) {
    if (!(err instanceof TypeError) && /not allowed/i.test(String(err instanceof Error ? err.message : err))) {
      console.warn('[openExternal] opener refused the address:', err);
      return false;
    }
    console.warn('[openExternal] opener plugin failed, falling back:', err);
  }
  try {
    await invoke('open_external_url', { url });
    return true;
  } catch (err) {
    console.warn('[openExternal] fallback open_external_url failed:', err);
    return false;
  }
}
