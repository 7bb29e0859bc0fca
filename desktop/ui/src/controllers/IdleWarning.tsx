import type { ReactElement } from "react";
/** Idle warning controller and its modal. */
export function IdleWarning(): ReactElement | null {
  return null;
}
