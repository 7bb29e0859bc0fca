import { setAppVersion } from '../api/config';
import { getVersion } from '../shell';

/** Takes the running program's version from the native side; without a shell the page's constant stays. */
export async function readAppVersion(): Promise<void> {
  try {
    setAppVersion(await getVersion());
  } catch {
    // No shell (a plain browser): the build's constant stands.
  }
}
