import type { ReactElement } from "react";
/** Full-window gate while this version may no longer be used. */
export function ForceUpdateGate(): ReactElement | null {
  return null;
}
