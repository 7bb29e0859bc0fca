import type { ReactElement } from "react";
/** Optional update offer for the home screen and the profile. */
export function UpdateBanner(): ReactElement | null {
  return null;
}

/** Runs the mounted banner's manual check; nothing when no banner is mounted. */
export function triggerUpdateCheck(): void {}
